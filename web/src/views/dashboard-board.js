// The live view's board: the drawings of the keyboard and the wheel (geometry and markup), what they show (the
// key screens through the mirror, the SUPER layer and variant being edited, the demonstration pill), and the
// device lines that light keys, knobs and the wheel and turn the wheel's marker.
import { ANIM_SPEED_BASE } from '../device-client.js';
import { hasFeature, isWheel } from '../features.js';
import { LabelSlotOfKey, labelSlotOf, keySlotOf, specialKeyRole } from '../profile-model.js';
import { MOD_PAGE_STATE } from '../keycodes.js';
import { drawKeyLabel, drawPageState } from '../key-screen.js';
import { icon, fillIcons } from '../icons.js';

// ---------------------------------------------------------------------------------------------------------
// Geometry (board units from the board's centre, x to the right, z downwards)

export const KEYBOARD_BOARD = Object.freeze({ w: 210, d: 125 });
export const WHEEL_BOARD = Object.freeze({ w: 110, d: 110 });
export const LARGEST_WIDTH = Object.freeze({ teclado: 960, rueda: 440 });
export const KEY_HOLD_MS = 380;
export const KEY_DRAG_THRESHOLD = 6;
export const KNOB_LIGHT_MS = 160;
export const WHEEL_LIGHT_MS = 600;
export const ENTER_DELAY_MS = 220;
export const REPLACE_DELAY_MS = 150;
export const CAMERA_MARGIN = 32;

const f3 = (n) => Number(n.toFixed(3));

// Style position of a point of a board: the element's centre in percent of the board.
export function boardPosition(x, z, board) {
  return { x: f3(((x + board.w / 2) / board.w) * 100), y: f3(((z + board.d / 2) / board.d) * 100) };
}

export function keyPosition(i) {
  return { x: -59.8 + ((i % 3) - 1) * 24.4, z: 0.6 + (Math.floor(i / 3) - 1.5) * 24.4 };
}

export const KEYBOARD_PARTS = Object.freeze([
  { id: 'hw-scroll', rotary: 6, x: 42.5, z: 5, size: 75 },
  { id: 'hw-enc-1', rotary: 0, x: -2, z: -34.5, size: 15.5 },
  { id: 'hw-enc-2', rotary: 3, x: 84, z: -34.5, size: 15.5 },
]);

export const ZONE_BUTTONS = Object.freeze({
  teclado: [
    { zone: 'keys', label: 'Configurar teclas', icon: 'keyboard', x: -59.8 },
    { zone: 'wheel', label: 'Rueda y mandos', icon: 'wheel', x: 42.5 },
  ],
  rueda: [
    { zone: 'keys', label: 'Botones', icon: 'record', x: -24 },
    { zone: 'wheel', label: 'Rueda', icon: 'wheel', x: 24 },
  ],
});

export const ZOOM_FRAMES = Object.freeze({
  teclado: { keys: { x0: -108, x1: -14, z0: -64, z1: 64 }, wheel: { x0: -14, x1: 108, z0: -64, z1: 64 } },
  rueda: { keys: { x0: -58, x1: 58, z0: -58, z1: 58 }, wheel: { x0: -58, x1: 58, z0: -58, z1: 58 } },
});

// The companion wheel drawn as a puck seen from 55 degrees.
export function wheelPuckGeometry() {
  const k = Math.sin((55 * Math.PI) / 180);
  const c = Math.cos((55 * Math.PI) / 180);
  const diameter = 86;
  const lid = 10;
  const base = 13;
  const face = diameter * k;
  const total = face + (lid + base) * c;
  const cy = -total / 2 + face / 2;
  const buttons = [45, 135].map((deg, n) => {
    const t = (deg * Math.PI) / 180;
    const x = 43 * Math.cos(t);
    const z = cy + 43 * k * Math.sin(t) + (lid + base / 2) * c;
    return {
      id: `rw-key-${n + 1}`,
      key: n,
      x,
      z,
      w: f3(12 * Math.sin(t)),
      h: f3(6 * c),
      sk: Number(((Math.atan(-k / Math.tan(t)) * 180) / Math.PI).toFixed(2)),
    };
  });
  return {
    k,
    c,
    cy,
    vars: { '--pd': diameter.toFixed(3), '--pc': face.toFixed(3), '--pl': (lid * c).toFixed(3), '--pa': total.toFixed(3), '--k': k.toFixed(4) },
    buttons,
  };
}


// ---------------------------------------------------------------------------------------------------------

const posStyle = (p) => `--x:${p.x};--y:${p.y}`;

function keyboardMarkup(marker) {
  const keys = Array.from({ length: 12 }, (_, i) => {
    const p = boardPosition(keyPosition(i).x, keyPosition(i).z, KEYBOARD_BOARD);
    const v = LabelSlotOfKey[i];
    const face = v
      ? `<canvas class="oled-px" data-screen="${v - 1}" width="72" height="40"></canvas>`
      : '<span class="key-role"></span>';
    return `<div class="hw-key${v ? '' : ' no-screen'}" id="hw-key-${i + 1}" data-key="${i}" style="${posStyle(p)}">` +
      `<div class="key-cap">${face}</div></div>`;
  }).join('');
  const parts = KEYBOARD_PARTS.map((part) => {
    const p = boardPosition(part.x, part.z, KEYBOARD_BOARD);
    const inner = part.id === 'hw-scroll' ? marker('hw-wheel-needle') : '';
    const cls = part.id === 'hw-scroll' ? 'hw-scroll' : 'hw-enc';
    return `<div class="${cls}" id="${part.id}" data-rotary="${part.rotary}" style="${posStyle(p)}">${inner}</div>`;
  }).join('');
  return `<div class="dalu-rig rig-teclado"><div class="dalu-board" role="group" aria-label="Réplica del Teko">` +
    `<div class="dalu-case"></div>${parts}${keys}</div>${zoneRow('teclado')}</div>`;
}

function wheelMarkup(marker) {
  const g = wheelPuckGeometry();
  const vars = Object.entries(g.vars).map(([k, v]) => `${k}:${v}`).join(';');
  const buttons = g.buttons.map((b) => {
    const p = boardPosition(b.x, b.z, WHEEL_BOARD);
    return `<div class="rw-key" id="${b.id}" data-key="${b.key}" style="${posStyle(p)};--w:${b.w};--h:${b.h};--sk:${b.sk}"></div>`;
  }).join('');
  return `<div class="dalu-rig rig-rueda"><div class="dalu-board board-rueda" role="group" aria-label="Réplica de la rueda" style="${vars}">` +
    `<div class="rw-puck" style="--x:50;--y:50"><div class="rw-side"></div>` +
    `<div class="rw-scroll" id="rw-scroll" data-rotary="6"><div class="rw-disc">${marker('rw-wheel-needle')}</div></div></div>` +
    `${buttons}</div>${zoneRow('rueda')}</div>`;
}

function zoneRow(kind) {
  const board = kind === 'rueda' ? WHEEL_BOARD : KEYBOARD_BOARD;
  return '<div class="rig-actions">' + ZONE_BUTTONS[kind].map((b) => {
    const x = boardPosition(b.x, 0, board).x;
    return `<button type="button" class="rig-btn" data-zone="${b.zone}" style="--x:${x}">${icon(b.icon, 16)}<span>${b.label}</span></button>`;
  }).join('') + '</div>';
}

// ---------------------------------------------------------------------------------------------------------

// ctx: the live view's shared context: state, store, icons, mirror (the live drawing's engine), dial, editor,
// variants, games, doc, $(id), dash(), zoom() (the zone being edited or null), closeZoom().
export function createBoard(ctx) {
  const { state, store, icons, dial, editor, variants, games, doc, $, dash } = ctx;
  const mainEngine = ctx.mirror;
  let lastKind = null;
  let wheelTimer = null;
  const knobTimers = new Map();

  function deviceKind() {
    if (!store.connected) return 'ninguno';
    return isWheel(store.deviceInfo) ? 'rueda' : 'teclado';
  }

  // The two live drawings, made once by init; they move between the reserve and the active slot.
  const liveRigs = { teclado: null, rueda: null };
  function liveRig(kindName) {
    return liveRigs[kindName === 'rueda' ? 'rueda' : 'teclado'];
  }

  // --- key screens

  function keyScreenImage(profile, profileIndex, keyIndex, layer, page, overrides) {
    const slot = labelSlotOf(keyIndex, layer);
    if (slot < 0 || !profile) return null;
    const pg = profile.pages?.[page] ?? profile.pages?.[0] ?? null;
    const action = overrides?.action ?? pg?.keys?.[keySlotOf(keyIndex, layer)] ?? null;
    if (action && action.modifier === MOD_PAGE_STATE) {
      const count = state.pageCountOf(profile);
      return drawPageState(page, count, `Página ${page + 1} de ${count}`);
    }
    const cached = icons.iconOf(profileIndex, slot, page);
    if (cached) return cached;
    const label = overrides?.label ?? pg?.labels?.[slot] ?? '';
    const big = !store.deviceInfo || hasFeature(store.deviceInfo, 'helpMode');
    return drawKeyLabel(profile.name ?? '', label, big);
  }

  // The store's animation setting of a kind as a percentage (devices with scaled values report the value itself).
  function animPercent(kind) {
    const raw = Number(store.animSpeed?.[kind]);
    if (!Number.isFinite(raw) || raw <= 0) return 100;
    if (String(store.deviceInfo?.animspeed ?? '') === '1') return (raw / ANIM_SPEED_BASE[kind]) * 100;
    return raw;
  }

  function speeds() {
    const out = {};
    for (const kind of ['menu', 'carousel', 'profile', 'fade']) out[kind] = (ANIM_SPEED_BASE[kind] * animPercent(kind)) / 10000;
    return out;
  }

  // --- render

  function render() {
    const d = dash();
    if (!d) return;
    const kind = deviceKind();
    if (kind !== lastKind) {
      if (ctx.zoom()) ctx.closeZoom();
      lastKind = kind;
      d.setAttribute('data-aparato', kind);
    }
    const panelOpen = ctx.zoom() !== null;
    const superEdited = panelOpen && editor.panelLayer() === 'super';
    const variant = panelOpen ? editor.panelVariant() : null;
    d.classList.toggle('layer-super', superEdited || !!variant);

    const layerText = $('rig-layer-text');
    if (layerText && (superEdited || variant)) {
      if (variant) layerText.textContent = `Editando la variación ${variant.name ?? ''}${superEdited ? ' · capa SUPER' : ''}`;
      else layerText.textContent = kind === 'rueda' ? 'Editando la pulsación larga' : 'Editando la capa SUPER';
    }

    const pill = $('rig-demo');
    if (pill) {
      const hiddenByFilming = store.rodajeActivo && store.rodajeUi?.verPildora === false;
      const show = store.demoActive && store.connected && kind !== 'rueda' && !hiddenByFilming;
      pill.classList.toggle('hidden', !show);
      const text = $('rig-demo-text');
      if (text && show) {
        const solo = games.soloGame();
        if (solo) text.textContent = `Jugando solo: ${solo}`;
        else if (store.demoTouch) text.textContent = 'Demostración: alguien la está probando';
        else text.textContent = 'Demostración en marcha';
      }
    }

    const key12 = $('hw-key-12');
    key12?.classList.toggle('held', superEdited);
    const role12 = key12?.querySelector('.key-role');
    if (role12) role12.textContent = 'SUPER';
    const role10 = $('hw-key-10')?.querySelector('.key-role');
    if (role10) role10.textContent = specialKeyRole(9, store) === 'menu' ? 'MENÚ' : '';

    const layer = superEdited || store.superActive ? 'super' : 'normal';
    const layerName = superEdited ? 'super' : 'normal';
    for (let i = 0; i < 12; i++) {
      const el = $(`hw-key-${i + 1}`);
      if (!el) continue;
      const ls = labelSlotOf(i, layerName);
      const over = !!variant && (variants.variantOverride(variant, 'keys', keySlotOf(i, layerName)) != null ||
        (ls >= 0 && variants.variantOverride(variant, 'labels', ls) != null));
      el.classList.toggle('is-override', over);
    }

    if (!superEdited && !variant && mainEngine.isPreviewing()) mainEngine.endPreview();

    const profile = state.profileAt();
    const index = store.activeProfileIdx;
    const count = state.pageCountOf(profile);
    const page = Math.min(Math.max(0, store.pageIdx | 0), count - 1);
    const pictures = [];
    for (let i = 0; i < 12; i++) {
      const v = LabelSlotOfKey[i];
      if (!v) continue;
      let overrides = null;
      if (variant) {
        const pageModel = state.pageOf(profile, page);
        overrides = {
          action: variants.effectiveKey(pageModel, variant, i, layer),
          label: variants.effectiveLabel(pageModel, variant, i, layer),
        };
      }
      pictures[v - 1] = keyScreenImage(profile, index, i, layer, page, overrides);
    }
    const shown = { profile: index, page, pages: count, super: layer === 'super' };
    if (superEdited || variant) mainEngine.preview(shown, pictures, speeds());
    else mainEngine.fallback(shown, pictures, speeds());
  }

  // --- device lines

  function light(id, ms) {
    const el = $(id);
    if (!el) return;
    el.classList.add('active');
    clearTimeout(knobTimers.get(id));
    knobTimers.set(id, setTimeout(() => el.classList.remove('active'), ms));
  }

  function onLine(line) {
    if (typeof line !== 'string') return;
    let m;
    if ((m = /^KEY_EV:(\d+):([^:]*)/.exec(line))) {
      const key = Number(m[1]);
      const pressed = m[2] === '1';
      if (key === 12) {
        store.superActive = pressed;
        store.notify();
        render();
      }
      const v = LabelSlotOfKey[key - 1];
      if (v) mainEngine.setPressed(v - 1, pressed);
      $(`hw-key-${key}`)?.classList.toggle('active', pressed);
      $(`rw-key-${key}`)?.classList.toggle('active', pressed);
      return;
    }
    if ((m = /^ENC:(\d+):/.exec(line))) {
      light(`hw-enc-${m[1]}`, KNOB_LIGHT_MS);
      return;
    }
    if ((m = /^ENC_SW:(\d+):(.*)$/.exec(line))) {
      if (m[2] === '1') light(`hw-enc-${m[1]}`, KNOB_LIGHT_MS);
      return;
    }
    if (line.startsWith('WHEEL:')) {
      const value = line.slice(6).split(':')[0];
      if (!/^[+-]?\d+$/.test(value)) return;
      const face = $(deviceKind() === 'rueda' ? 'rw-scroll' : 'hw-scroll');
      if (!face) return;
      face.classList.add('active');
      clearTimeout(wheelTimer);
      wheelTimer = setTimeout(() => face.classList.remove('active'), WHEEL_LIGHT_MS);
      return;
    }
    if (line.startsWith('MODE:')) {
      store.deviceMode = line.slice(5);
      store.notify();
      render();
      return;
    }
    if ((m = /^PROFILE:OK:(\d+)$/.exec(line))) {
      store.activeProfileIdx = Number(m[1]);
      store.notify();
      render();
    }
  }

  function turnMarkers(angle) {
    for (const id of ['hw-wheel-needle', 'rw-wheel-needle']) {
      const el = $(id);
      if (el) el.style.transform = `rotate(${angle}deg)`;
    }
  }

  function refreshMarker() {
    for (const id of ['hw-wheel-needle', 'rw-wheel-needle']) {
      const el = $(id);
      if (!el) continue;
      const holder = doc().createElement('div');
      holder.innerHTML = dial.dialMarker(id);
      el.replaceWith(holder.firstChild);
    }
    turnMarkers(dial.wheelAngle());
  }

  function buildMarkup() {
    const vis = $('keyboard-visualizer');
    if (!vis) return;
    const marker = (id) => dial.dialMarker(id);
    vis.innerHTML =
      `<div class="mesa-camara" id="mesa-camara"><div class="mesa-reserva" id="mesa-reserva">${keyboardMarkup(marker)}${wheelMarkup(marker)}</div></div>` +
      '<div class="dash-vacio" id="dash-vacio"><div class="vacio-icon">' + icon('plug', 28) + '</div>' +
      '<h2>Conecta un Teko</h2><p>El teclado o la rueda aparecerán aquí en cuanto los enchufes.</p></div>' +
      '<div class="rig-layer" id="rig-layer">' + icon('keyboard', 13) + '<span id="rig-layer-text">Editando la capa SUPER</span></div>' +
      '<div class="rig-demo hidden" id="rig-demo"><span class="rig-demo-dot"></span><span id="rig-demo-text">Demostración en marcha</span>' +
      '<button type="button" class="rig-demo-stop" id="rig-demo-stop">Parar</button></div>';
    fillIcons(vis);
    liveRigs.teclado = vis.querySelector('.rig-teclado');
    liveRigs.rueda = vis.querySelector('.rig-rueda');
  }

  return { deviceKind, liveRig, keyScreenImage, speeds, render, onLine, turnMarkers, refreshMarker, buildMarkup };
}
