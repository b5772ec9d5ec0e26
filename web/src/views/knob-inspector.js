// The knob and wheel inspector: the panel body of zone "wheel". The piece's gestures, each gesture's action,
// the fixed page of the menu knob, and the wheel's sensitivity per layer.

import { escapeHtml } from '../kit.js';
import { icon } from '../icons.js';
import { hasFeature, isWheel, deviceWords } from '../features.js';
import { isMenuKnobSlot, scrollIndexOf } from '../profile-model.js';
import {
  RotaryType, MOD_MACRO, MediaKeys, MenuTargets, mediaPairOf, describeRotary, knobMediaList,
} from '../keycodes.js';
import { KnobPieces, pieceOfSlot, pairSlotOf } from '../editor-state.js';

export const ScrollPresets = Object.freeze([[6, 'Preciso'], [21, 'Estándar'], [40, 'Rápido'], [60, 'Máximo']]);
const T = RotaryType;

export const RotaryTypeOptions = Object.freeze([
  { type: T.NONE, label: 'Nada' },
  { type: T.CONSUMER, label: 'Multimedia / sistema' },
  { type: T.KEY, label: 'Atajo de teclado' },
  { type: T.SCROLL_V, label: 'Desplazar vertical', turn: true },
  { type: T.SCROLL_H, label: 'Desplazar horizontal', turn: true },
  { type: T.ZOOM, label: 'Zoom', turn: true },
  { type: T.PAGE, label: 'Cambiar de página', turn: true, feature: 'menuKey' },
  { type: T.MENU, label: 'Abrir menú', press: true, feature: 'menuKey' },
]);

// The type options offered for a gesture. ctx: {info, menuKeyMode, menuEncoder, current (the slot's type)}.
export function offeredTypes(isPress, ctx) {
  return RotaryTypeOptions.filter((o) => {
    if (o.turn && isPress) return false;
    if (o.press && !isPress) return false;
    if (o.feature && !hasFeature(ctx.info, o.feature)) return false;
    if (o.type === T.MENU) return ctx.current === T.MENU || (ctx.menuKeyMode === 1 && !ctx.menuEncoder);
    return true;
  });
}

// The derived values of the sensitivity card for d clicks per turn.
export function scrollDerived(d) {
  return { degrees: `${(360 / d).toFixed(1)}°`, hid: (d * 120 / 4096).toFixed(3), lines: (d * 3).toFixed(0) };
}

// Whether a slot's action covers both turning directions by itself.
export function directionLess(action, macros) {
  const t = Number(action?.type) || 0;
  if ([T.NONE, T.SCROLL_V, T.SCROLL_H, T.ZOOM, T.PAGE].includes(t)) return true;
  if (t === T.KEY && action.modifier === MOD_MACRO && macros.isPluginMacro?.(action.keycode)) return true;
  return t === T.CONSUMER && !!mediaPairOf(action.keycode);
}

export function createKnobInspector(ctx) {
  const { deps, ed, edit, actions } = ctx;
  const { macros, state } = deps;
  const plugins = deps.plugins ?? {};
  const store = state.store;
  const st = ed.st;

  const describeSlot = (a) => macros.describeRotaryAction?.(a) ?? describeRotary(a);
  const wheelDevice = () => isWheel(store.deviceInfo);

  function gestureTitle(slot, action) {
    const piece = pieceOfSlot(slot);
    if (slot === piece.press) return 'Pulsar';
    if (directionLess(action, macros)) return 'Girar';
    if (piece.id === 'wheel') return slot === 6 ? 'Girar hacia abajo' : 'Girar hacia arriba';
    return slot === piece.forward ? 'Girar a la derecha' : 'Girar a la izquierda';
  }

  function gestureRow(slot, title) {
    const a = ed.rotaryActionOf(slot);
    const v = ed.editedVariant();
    const over = v && deps.variants.variantOverride(v, 'rotary', slot + (st.layer === 'super' ? 8 : 0)) != null;
    const pc = macros.slotNeedsPc?.(a) ? ' · la ejecuta el PC' : '';
    return `<button type="button" class="pm-row gesture${a.type ? ' set' : ''}${over ? ' is-override' : ''}" data-act="rp-open" data-slot="${slot}"><span><b>${escapeHtml(title)}</b><small>${escapeHtml(describeSlot(a))}${pc}</small></span></button>`;
  }

  function menuKnobPage() {
    return '<h4>Mando de menú</h4><div class="pm-rows"><div class="pm-row"><b>Girar</b><small>Cambia de página</small></div><div class="pm-row"><b>Mantener pulsado</b><small>Selector de perfiles</small></div><div class="pm-row"><b>Mantener con SUPER</b><small>Gestor de páginas</small></div></div>'
      + '<p class="note">Se mantiene pulsado y se gira, sin soltar, hasta el elemento que se quiere; al soltar se elige. Un toque corto lo deja abierto hasta confirmar con otro clic. Mientras está abierto, las teclas siguen haciendo lo que les hayas asignado. Este mando no se configura por perfil.</p>'
      + '<button type="button" class="pm-row" data-act="go-menu-settings"><span><b>Cambiar quién lleva el menú</b><small>Ajustes → Tecla 10 y mando de menú</small></span></button>';
  }

  function sensitivityCard() {
    const s = ed.currentScroll();
    const d = s.detentsPerRev || 21;
    const dv = scrollDerived(d);
    let out = '<div class="card scroll-card">';
    if (ed.editedVariant()) out += '<p class="note">La sensibilidad es siempre la del <b>perfil base</b>: las variaciones cambian atajos y etiquetas, no la calibración.</p>';
    out += `<div class="scroll-d"><b id="scroll-d">${d}</b> clics por vuelta completa</div>`
      + `<div class="slider-row"><small>Más lento</small><input type="range" data-act="scroll-slider" min="6" max="60" step="1" value="${d}"><small>Más rápido</small></div><div class="chips">`
      + ScrollPresets.map(([v, name]) => `<button type="button" class="chip${d === v ? ' on' : ''}" data-act="scroll-preset" data-value="${v}"><b>${name}</b> ${v} clics</button>`).join('')
      + `</div><button type="button" class="pm-row switch${s.invert ? ' on' : ''}" data-act="scroll-invert"><span><b>Invertir dirección</b><small>Para que la rueda baje al girarla hacia el otro lado</small></span><span class="switch-knob"></span></button>`
      + `<dl class="derived"><dt>Giro por clic</dt><dd id="scroll-deg">${dv.degrees}</dd><dt>Unidades HID por cuenta</dt><dd id="scroll-hid">${dv.hid}</dd><dt>Líneas por vuelta (a 3 por clic)</dt><dd id="scroll-lines">${dv.lines}</dd></dl>`
      + `<p class="note">${store.scroll?.hires ? 'Linux ha pedido la alta resolución: el desplazamiento vertical va en fracciones de clic.' : 'Linux todavía no ha pedido la alta resolución: cada clic desplaza un paso entero, unas tres líneas en la mayoría de las aplicaciones.'} Cada perfil, y cada capa, guarda su propia sensibilidad.</p></div>`;
    return out;
  }

  function mainPage(slot) {
    const piece = pieceOfSlot(slot);
    if (piece.id !== 'wheel' && isMenuKnobSlot(piece.first, store)) return menuKnobPage();
    const s = ed.currentScroll();
    const line = piece.id === 'wheel' ? `${s.detentsPerRev || 21} clics por vuelta${s.invert ? ' · invertida' : ''}` : 'Gira y se pulsa';
    let out = `<div class="kp-head"><span class="dial">${icon(piece.id === 'wheel' ? 'wheel' : 'knob', 28)}</span><div><div class="kp-name">${piece.name}</div><div class="kp-desc">${line}</div></div></div><h4>Gestos</h4><div class="pm-rows">`;
    const fwd = ed.rotaryActionOf(piece.forward);
    const back = ed.rotaryActionOf(piece.backward);
    if (directionLess(fwd, macros) && directionLess(back, macros)) out += gestureRow(piece.first, 'Girar');
    else if (piece.id === 'wheel') out += gestureRow(6, 'Girar hacia abajo') + gestureRow(7, 'Girar hacia arriba');
    else out += gestureRow(piece.forward, 'Girar a la derecha') + gestureRow(piece.backward, 'Girar a la izquierda');
    if (piece.press != null) out += gestureRow(piece.press, 'Pulsar');
    out += '</div>';
    if (piece.id === 'wheel') out += sensitivityCard();
    else out += '<p class="note">Dentro del menú del teclado los mandos siguen sirviendo para navegar, hagan lo que hagan aquí.</p>';
    return out;
  }

  function consumerSection(slot, a, isPress) {
    if (isPress) {
      return `<h4>Acción</h4><div class="chips">${MediaKeys.map((m) => `<button type="button" class="chip${a.keycode === m.index ? ' on' : ''}" data-act="rotary-consumer" data-index="${m.index}">${escapeHtml(m.label)}</button>`).join('')}</div>`;
    }
    const list = knobMediaList().map((m) => (m.kind === 'pair'
      ? `<button type="button" class="chip${a.keycode === m.up || a.keycode === m.down ? ' on' : ''}" data-act="rotary-consumer-pair" data-pair="${m.id}">${escapeHtml(m.label)}</button>`
      : `<button type="button" class="chip${a.keycode === m.index ? ' on' : ''}" data-act="rotary-consumer" data-index="${m.index}">${escapeHtml(m.label)}</button>`)).join('');
    let out = `<h4>Acción</h4><div class="chips">${list}</div>`;
    const pair = mediaPairOf(a.keycode);
    if (pair) {
      const piece = pieceOfSlot(slot);
      const inverted = (slot === piece.backward && a.keycode === pair.up) || (slot === piece.forward && a.keycode === pair.down);
      out += `<button type="button" class="chip${inverted ? ' on' : ''}" data-act="rotary-invert">Invertir giro</button><p class="note">Cada muesca sube o baja un paso, y el sentido lo pone el propio giro: no hace falta elegir qué va en cada lado. Si el mando está montado al revés, Invertir giro le da la vuelta a los dos sentidos a la vez.</p>`;
    }
    return out;
  }

  function pluginSection(slot, a, isPress, step) {
    // Only a usable plugin counts: a disabled or broken one is as absent as a missing one.
    const found = plugins.pluginById?.(step.plugin);
    const plugin = found && found.enabled !== false && found.error == null ? found : null;
    if (!plugin) return `<p class="note">El complemento «${escapeHtml(step.plugin)}» no está instalado o está desactivado: el mando no hará nada hasta que vuelva.</p>`;
    const list = plugins.pluginActionsFor?.(plugin, isPress ? 'click' : 'turn') ?? [];
    let out = '<h4>Qué controla</h4>';
    if (!list.length) out += '<p class="note">Este complemento no ofrece nada para este mando.</p>';
    else {
      out += `<div class="chips">${list.map((x) => `<button type="button" class="chip${x.op === step.op ? ' on' : ''}" data-act="${x.value ? 'plugin-value-open' : 'rotary-plugin'}" data-mode="rotary" data-plugin="${escapeHtml(plugin.id)}" data-op="${escapeHtml(x.op)}">${escapeHtml(x.label)}</button>`).join('')}</div>`;
    }
    out += actions.valuePickerMarkup(plugin.id, 'rotary');
    if (!isPress && Number(step.value)) {
      const piece = pieceOfSlot(slot);
      const inverted = (slot === piece.backward && step.value > 0) || (slot === piece.forward && step.value < 0);
      out += `<button type="button" class="chip${inverted ? ' on' : ''}" data-act="rotary-invert">Invertir giro</button>`;
    }
    out += isPress ? '<p class="note">Esto lo maneja el PC, así que Teko tiene que estar abierto.</p>'
      : '<p class="note">Cada muesca mueve el valor un paso, y el sentido lo pone el propio giro: pon lo mismo en los dos sentidos del encoder y ya sube y baja. Si el mando está montado al revés, <i>Invertir giro</i> le da la vuelta a los dos sentidos a la vez. Esto lo maneja el PC, así que Teko tiene que estar abierto.</p>';
    return out;
  }

  function gesturePage(slot) {
    const piece = pieceOfSlot(slot);
    const a = ed.rotaryActionOf(slot);
    const isPress = slot === piece.press;
    const macroBound = a.type === T.KEY && a.modifier === MOD_MACRO;
    const step = macroBound ? macros.pluginStepOf?.(a.keycode) : null;
    let out = `<div class="kp-sub-head"><button type="button" class="kp-back" data-act="kp-back">${icon('back', 16)}${piece.name}</button>`
      + `<span class="kp-sub-title tint-${isPress ? 'orange' : 'blue'}">${icon(isPress ? 'record' : 'reset', 17)}${escapeHtml(gestureTitle(slot, a))}</span></div>`;
    out += ctx.sections.overrideNote('rotary');
    const types = offeredTypes(isPress, { info: store.deviceInfo, menuKeyMode: store.menuKeyMode, menuEncoder: store.menuEncoder, current: a.type });
    out += '<h4>Tipo de acción</h4><div class="chips">';
    out += types.map((o) => `<button type="button" class="chip${a.type === o.type && !(o.type === T.KEY && macroBound) ? ' on' : ''}" data-act="rotary-type" data-type="${o.type}">${o.label}</button>`).join('');
    out += `<button type="button" class="chip${macroBound && !step ? ' on' : ''}" data-act="rotary-macro">Secuencia</button>`;
    for (const p of plugins.pluginsWithActionsFor?.(isPress ? 'click' : 'turn') ?? []) {
      out += `<button type="button" class="chip${step?.plugin === p.id ? ' on' : ''}" data-act="rotary-plugin-tab" data-plugin="${escapeHtml(p.id)}">${escapeHtml(p.name)}</button>`;
    }
    out += '</div>';
    if (step) out += pluginSection(slot, a, isPress, step);
    else if (macroBound) out += macros.sequencePanel?.(a.keycode, actions.sequenceView()) ?? '';
    else if (a.type === T.CONSUMER) out += consumerSection(slot, a, isPress);
    else if (a.type === T.KEY) out += ctx.shortcutEditor(a, { modAct: 'rotary-mod', keyAct: 'rotary-keycode' });
    else if (a.type === T.PAGE) out += '<p class="note">Una página por muesca: en sentido horario, la siguiente; al revés, la anterior. Da la vuelta al llegar al final. Con un perfil de una sola página no hace nada.</p>';
    else if (a.type === T.MENU) {
      out += `<h4>Qué menú</h4><div class="chips">${MenuTargets.map((m, i) => `<button type="button" class="chip${a.keycode === i ? ' on' : ''}" data-act="rotary-menu" data-menu="${i}">${m}</button>`).join('')}</div>`
        + '<p class="note">Mantenlo pulsado y gira sin soltar hasta lo que quieras: al soltar se elige. Un toque corto deja el menú abierto, y entonces cualquiera de los dos mandos mueve la selección al girar y la confirma al pulsar. Con el menú abierto, las teclas siguen haciendo lo que tengan asignado.</p>';
    } else if ([T.SCROLL_V, T.SCROLL_H, T.ZOOM].includes(a.type)) {
      out += '<p class="note">El sentido va implícito en el giro, así que esta acción cubre las dos direcciones.';
      if (a.type === T.SCROLL_V) out += ' En la rueda magnética es la única opción que aprovecha la alta resolución; el resto trabajan por clics completos.';
      out += '</p>';
    }
    out += `<h4>Resultado</h4><p class="result">${escapeHtml(describeSlot(a))}</p>`;
    return out;
  }

  function pieceSwitch() {
    if (wheelDevice()) return '';
    const current = pieceOfSlot(ed.selectedSlot() ?? 6).id;
    return `<div class="seg piece-switch">${['enc1', 'wheel', 'enc2'].map((id) => {
      const p = KnobPieces.find((x) => x.id === id);
      return `<button type="button" class="${current === id ? 'on' : ''}" data-act="zp-piece" data-piece="${id}">${p.switchLabel}</button>`;
    }).join('')}</div>`;
  }

  function render() {
    const slot = ed.selectedSlot();
    if (slot == null) return '';
    if (st.panelNav === 'gesture') return gesturePage(slot);
    return mainPage(slot);
  }

  // --- the scroll setting (always the base profile; no undo)

  async function setScroll(change) {
    const profile = ed.editedProfile();
    if (!profile || !deps.requireDevice()) return false;
    const index = scrollIndexOf(st.layer);
    const page = ed.pageModel();
    const next = { ...ed.currentScroll(), ...change };
    page.scroll[index] = { detentsPerRev: next.detentsPerRev, invert: !!next.invert };
    if (st.editingProfile === store.activeProfileIdx && index === (store.superActive ? 1 : 0)) {
      store.scroll = { ...store.scroll, detentsPerRev: next.detentsPerRev, invert: !!next.invert };
    }
    ed.hooks.render();
    try {
      await deps.client.setPageScroll(st.editingProfile, index, next.detentsPerRev, !!next.invert);
      state.markEdited();
      return true;
    } catch {
      deps.toast(`${deviceWords(store.deviceInfo).El} no confirmó la calibración de la rueda`, 'error');
      return false;
    }
  }

  function showDerived(el) {
    const d = Number(el.value) || 21;
    const dv = scrollDerived(d);
    const root = el.closest?.('.scroll-card');
    const set = (id, text) => { const x = root?.querySelector(`#${id}`); if (x) x.textContent = text; };
    set('scroll-d', String(d));
    set('scroll-deg', dv.degrees);
    set('scroll-hid', dv.hid);
    set('scroll-lines', dv.lines);
  }

  // Fills the derived values after a render (the slider may have moved without a write).
  function fillDerived(root) {
    const slider = root?.querySelector?.('[data-act="scroll-slider"]');
    if (slider) showDerived(slider);
  }

  function selectSlot(slot) {
    st.selected = { kind: 'rotary', slot };
    st.capturing = false;
  }

  async function handle(act, el, event) {
    const data = (n) => el?.getAttribute?.(`data-${n}`);
    const a = ed.currentRotaryAction();
    switch (act) {
      case 'zp-piece': {
        const piece = KnobPieces.find((p) => p.id === data('piece'));
        if (piece) ctx.applySelection({ rotary: piece.first });
        ed.hooks.render();
        return true;
      }
      case 'rp-open':
        selectSlot(Number(data('slot')));
        st.panelNav = 'gesture';
        st.navDir = 'fwd';
        ed.hooks.render();
        return true;
      case 'rotary-type': await edit.setRotaryAction({ type: Number(data('type')), modifier: 0, keycode: 0 }); return true;
      case 'rotary-menu': await edit.setRotaryAction({ type: T.MENU, modifier: 0, keycode: Number(data('menu')) }); return true;
      case 'rotary-consumer': {
        const slot = ed.selectedSlot();
        await edit.writeRotaryActions([[slot, { type: T.CONSUMER, modifier: 0, keycode: Number(data('index')) }]]);
        return true;
      }
      case 'rotary-mod': {
        const modifier = a.modifier >= MOD_MACRO ? 0 : a.modifier;
        await edit.setRotaryAction({ type: T.KEY, modifier: modifier ^ Number(data('bit')), keycode: a.modifier >= MOD_MACRO ? 0 : a.keycode });
        return true;
      }
      case 'rotary-keycode':
        await edit.setRotaryAction({ type: T.KEY, modifier: a.modifier >= MOD_MACRO ? 0 : a.modifier, keycode: Number(el.value) || 0 });
        return true;
      case 'rotary-plugin-tab': {
        const id = data('plugin');
        const step = a.modifier === MOD_MACRO ? macros.pluginStepOf?.(a.keycode) : null;
        if (step?.plugin === id) return true;
        const slot = ed.selectedSlot();
        const press = slot === pieceOfSlot(slot).press;
        const first = (plugins.pluginActionsFor?.(plugins.pluginById?.(id), press ? 'click' : 'turn') ?? [])[0];
        if (first) await actions.setPluginRotaryAction(id, first.op, first.value ? Number(first.value.default) : undefined);
        return true;
      }
      case 'scroll-preset': await setScroll({ detentsPerRev: Number(data('value')) }); return true;
      case 'scroll-invert': await setScroll({ invert: !ed.currentScroll().invert }); return true;
      case 'scroll-slider':
        if (event?.type === 'input') showDerived(el);
        else await setScroll({ detentsPerRev: Math.max(6, Math.min(60, Math.round(Number(el.value) || 21))) });
        return true;
      case 'go-menu-settings': deps.navigate('view-settings', { section: 'menukey' }); return true;
      default: return false;
    }
  }

  return { render, handle, setScroll, fillDerived, pieceSwitch, pairSlotOf };
}
