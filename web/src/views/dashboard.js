// The home view: the connected device drawn live (keys go down, knobs and wheel light up, the wheel's marker
// turns, the key screens mirror the device's), the zones that open the editor beside a zoomed drawing, and the
// table that shows every plugged-in device with a camera that focuses or zooms.
import { crearEspejo } from '../oled-mirror.js';
import { ANIM_SPEED_BASE } from '../device-client.js';
import { hasFeature, isWheel, deviceWords } from '../features.js';
import { LabelSlotOfKey, labelSlotOf, keySlotOf, specialKeyRole } from '../profile-model.js';
import { MOD_PAGE_STATE } from '../keycodes.js';
import { drawKeyLabel, drawPageState } from '../key-screen.js';
import { icon, fillIcons } from '../icons.js';
import { pressToDrag, startSort } from '../sortable.js';
import { createAnimator, SPRING_PRESETS } from '../spring.js';

// ---------------------------------------------------------------------------------------------------------
// Geometry (board units from the board's centre, x to the right, z downwards)

export const KEYBOARD_BOARD = Object.freeze({ w: 210, d: 125 });
export const WHEEL_BOARD = Object.freeze({ w: 110, d: 110 });
export const LARGEST_WIDTH = Object.freeze({ teclado: 960, rueda: 440 });
export const KEY_HOLD_MS = 380;
export const KEY_DRAG_THRESHOLD = 6;
const KNOB_LIGHT_MS = 160;
const WHEEL_LIGHT_MS = 600;
const ENTER_DELAY_MS = 220;
const REPLACE_DELAY_MS = 150;
const CAMERA_MARGIN = 32;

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

// options: state, client, icons, sync, mirror, dial, editor, variants, games, macros, toast, doc, animator, bridge.
export function createDashboard(options) {
  const { state, client, icons, sync, dial, editor, variants, games, macros, toast } = options;
  const store = state.store;
  const mainEngine = options.mirror;
  const doc = options.doc ?? (() => globalThis.document);
  const anim = options.animator ?? createAnimator();
  const bridge = typeof options.bridge === 'function' ? options.bridge : () => options.bridge;

  let zoom = null;
  let lastKind = null;
  let wheelTimer = null;
  let started = false;
  const knobTimers = new Map();

  // table state
  let devices = [];
  const copies = new Map(); // port → {el, engine}
  let focused = null;
  let switching = null;
  let previousFocus = null;
  let lastSignature = null;

  const $ = (id) => doc()?.getElementById(id) ?? null;
  const dash = () => $('dash');

  function deviceKind() {
    if (!store.connected) return 'ninguno';
    return isWheel(store.deviceInfo) ? 'rueda' : 'teclado';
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
      if (zoom) closeZoom();
      lastKind = kind;
      d.setAttribute('data-aparato', kind);
    }
    const panelOpen = zoom !== null;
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
      const o = variant ? variants.variantOverride(variant, i, layerName) : null;
      el.classList.toggle('is-override', !!(o && (o.action != null || o.label != null)));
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
        const action = variants.effectiveKey(profile, page, i, layer, variant);
        const label = variants.effectiveLabel(profile, page, i, layer, variant);
        overrides = { action: action ?? undefined, label: label ?? undefined };
      }
      pictures[v - 1] = keyScreenImage(profile, index, i, layer, page, overrides);
    }
    const ctx = { profile: index, page, pages: count, super: layer === 'super' };
    if (superEdited || variant) mainEngine.preview(ctx, pictures, speeds());
    else mainEngine.fallback(ctx, pictures, speeds());
  }

  // --- zones and the editor panel

  function markEdited() {
    const d = dash();
    if (!d) return;
    for (const el of d.querySelectorAll('.is-editing')) el.classList.remove('is-editing');
    if (!zoom) return;
    const sel = editor.panelSelection();
    if (!sel) return;
    const mark = (id) => $(id)?.classList.add('is-editing');
    if (deviceKind() === 'rueda') {
      if (sel.key != null) mark(`rw-key-${sel.key + 1}`);
      else mark('rw-scroll');
      return;
    }
    if (sel.key != null) {
      mark(`hw-key-${sel.key + 1}`);
      for (const k of editor.panelMultiKeys() ?? []) mark(`hw-key-${k + 1}`);
    } else if (sel.rotary != null) {
      if (sel.rotary <= 2) mark('hw-enc-1');
      else if (sel.rotary <= 5) mark('hw-enc-2');
      else mark('hw-scroll');
    }
  }

  function openZone(zone, target) {
    if (!store.connected) return;
    const d = dash();
    if (!d) return;
    if (zoom === zone) {
      editor.selectInPanel(target);
      return;
    }
    const wasClosed = zoom === null;
    zoom = zone;
    if (listed().length >= 2 && focused === null) focusPort(activePort());
    const view = $('view-dashboard');
    if (view) {
      view.classList.add('holds-editor');
      view.scrollTop = 0;
      view.scrollLeft = 0;
    }
    d.classList.add('editing');
    d.setAttribute('data-zoom', zone);
    $('zoom-panel')?.setAttribute('aria-hidden', 'false');
    editor.openPanel(zone, target, () => {
      markEdited();
      render();
    });
    updateCamera();
    if (wasClosed) $('zp-scroll')?.focus?.({ preventScroll: true });
  }

  function closeZoom() {
    zoom = null;
    const d = dash();
    d?.classList.remove('editing');
    d?.removeAttribute('data-zoom');
    const view = $('view-dashboard');
    if (view) {
      view.classList.remove('holds-editor');
      view.scrollLeft = 0;
    }
    $('zoom-panel')?.setAttribute('aria-hidden', 'true');
    updateCamera();
    editor.closePanel();
    markEdited();
    render();
  }

  function openTarget(target) {
    render();
    const zone = target?.zoom === 'wheel' ? 'wheel' : 'keys';
    openZone(zone, zone === 'keys' ? { key: 0 } : { rotary: 6 });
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

  // --- clicks, keys and dragging

  function inField(target) {
    const tag = target?.tagName;
    return tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA' || target?.isContentEditable;
  }

  function onVisualizerClick(e) {
    const target = e.target;
    const slot = target.closest?.('.mesa-slot');
    const copy = target.closest?.('.mesa-copia');
    if (slot && listed().length >= 2 && focused === null) {
      focusPort(slot.dataset.port);
      return;
    }
    if (copy && slot && zoom === null) {
      cambiarAparato(slot.dataset.port, { mesa: true });
      return;
    }
    if (!slot) {
      if (focused !== null && !switching && zoom === null) {
        focusPort(null);
      }
      return;
    }
    const zoneButton = target.closest?.('[data-zone]');
    if (zoneButton) {
      const zone = zoneButton.getAttribute('data-zone');
      openZone(zone, zone === 'keys' ? { key: 0 } : { rotary: 6 });
      return;
    }
    const keyEl = target.closest?.('[data-key]');
    if (keyEl) {
      const index = Number(keyEl.getAttribute('data-key'));
      if ((e.ctrlKey || e.metaKey) && zoom === 'keys' && deviceKind() === 'teclado') {
        editor.toggleMultiKey(index);
        return;
      }
      openZone('keys', { key: index });
      return;
    }
    const rotary = target.closest?.('[data-rotary]');
    if (rotary) openZone('wheel', { rotary: Number(rotary.getAttribute('data-rotary')) });
  }

  function onViewClick(e) {
    if (zoom === null) return;
    const target = e.target;
    if (target.closest?.('#zoom-panel')) return;
    if (target.closest?.('.mesa-slot .dalu-rig')) return;
    closeZoom();
  }

  const KEY_GRID = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

  function onKey(e) {
    if (inField(e.target) || !$('view-dashboard')?.classList.contains('active')) return;
    if (e.key === 'Escape') {
      if (zoom === null) {
        if (focused !== null && !switching) focusPort(null);
        return;
      }
      if (!editor.panelBack()) closeZoom();
      return;
    }
    const step = KEY_GRID[e.key];
    if (!step || zoom !== 'keys' || deviceKind() !== 'teclado') return;
    const sel = editor.panelSelection();
    if (!sel || sel.key == null) return;
    e.preventDefault();
    const col = Math.min(2, Math.max(0, (sel.key % 3) + step[0]));
    const row = Math.min(3, Math.max(0, Math.floor(sel.key / 3) + step[1]));
    editor.selectInPanel({ key: row * 3 + col });
  }

  function onPointerDown(e) {
    if (zoom !== 'keys' || !store.connected || deviceKind() !== 'teclado') return;
    const keyEl = e.target.closest?.('.hw-key');
    if (!keyEl || !keyEl.closest('.mesa-slot') || keyEl.closest('.mesa-copia')) return;
    const withScreens = [];
    for (let i = 0; i < 12; i++) if (LabelSlotOfKey[i]) withScreens.push(i);
    const caps = withScreens.map((i) => $(`hw-key-${i + 1}`)?.querySelector('.key-cap'));
    if (caps.some((c) => !c)) return;
    const index = Number(keyEl.getAttribute('data-key'));
    const fromIndex = withScreens.indexOf(index);
    if (fromIndex < 0) return;
    const cap = caps[fromIndex];
    pressToDrag(e, {
      holdMs: KEY_HOLD_MS,
      threshold: KEY_DRAG_THRESHOLD,
      pressEl: cap,
      start: (latest) => startSort({
        items: caps,
        fromIndex,
        event: latest,
        layout: 'grid',
        container: keyEl.closest('.dalu-board'),
        onDrop: (from, to) => {
          Promise.resolve(editor.reorderKeys(from, to)).catch(() => {});
        },
      }),
    });
  }

  // --- the table

  const listed = () => {
    const shown = devices.filter((d) => d && d.device);
    if (shown.length === 0 && store.connected) {
      const info = store.deviceInfo ?? {};
      return [{ port: info.port ?? 'activo', device: info.device ?? null, active: true }];
    }
    return shown;
  };

  function activePort() {
    return listed().find((d) => d.active)?.port ?? store.deviceInfo?.port ?? null;
  }

  // The two live drawings, made once by init; they move between the reserve and the active slot.
  const liveRigs = { teclado: null, rueda: null };
  function liveRig(kindName) {
    return liveRigs[kindName === 'rueda' ? 'rueda' : 'teclado'];
  }

  const entryKind = (entry) => (isWheel({ device: entry.device }) ? 'rueda' : 'teclado');

  function relBox(el, camera, scale) {
    if (!el || !camera) return null;
    const r = el.getBoundingClientRect();
    const c = camera.getBoundingClientRect();
    return { left: (r.left - c.left) / scale, top: (r.top - c.top) / scale, width: r.width / scale, height: r.height / scale };
  }

  function stripCopy(root) {
    const all = [root, ...root.querySelectorAll('*')];
    for (const el of all) {
      el.removeAttribute('id');
      for (const name of [...el.getAttributeNames()]) if (name.startsWith('data-')) el.removeAttribute(name);
      el.classList.remove('active', 'is-editing', 'is-override', 'held');
    }
  }

  function makeCopy(port, kindName, picture) {
    const source = liveRig(kindName);
    if (!source) return null;
    const el = source.cloneNode(true);
    const canvases = kindName === 'rueda' ? [] : [...el.querySelectorAll('canvas[data-screen]')].sort(
      (a, b) => Number(a.getAttribute('data-screen')) - Number(b.getAttribute('data-screen')),
    );
    stripCopy(el);
    el.classList.add('mesa-copia');
    el.setAttribute('data-tip', `Configurar ${kindName === 'rueda' ? 'esta rueda' : 'este teclado'}`);
    let engine = null;
    if (kindName !== 'rueda') {
      engine = crearEspejo();
      engine.attach(canvases);
      if (picture) engine.poner(picture);
      Promise.resolve().then(() => bridge()?.refrescarEspejo?.(port)).catch(() => {});
    }
    const copy = { el, engine, kind: kindName, wheelTimer: null };
    copies.set(port, copy);
    return copy;
  }

  function releaseCopy(port) {
    const copy = copies.get(port);
    if (!copy) return;
    copy.engine?.soltar();
    clearTimeout(copy.wheelTimer);
    copies.delete(port);
  }

  function focusPort(port) {
    focused = port ?? null;
    const d = dash();
    d?.classList.toggle('enfocado', focused !== null);
    for (const slot of d?.querySelectorAll('.mesa-slot') ?? []) slot.classList.toggle('en-foco', focused !== null && slot.dataset.port === focused);
    updateCamera();
  }

  function layoutTable() {
    const d = dash();
    const camera = $('mesa-camara');
    const reserve = $('mesa-reserva');
    if (!d || !camera || !reserve) return;
    const entries = listed();
    const active = entries.find((e) => e.active) ?? null;
    const liveBelongs = !switching && store.connected && !!active && active.port === (store.deviceInfo?.port ?? 'activo');
    const signature = JSON.stringify([entries.map((e) => [e.port, !!e.active, e.device ?? null]), liveBelongs, switching?.port ?? null]);
    if (signature === lastSignature) return;
    lastSignature = signature;
    d.classList.toggle('mesa', entries.length >= 2);
    d.classList.toggle('hay-aparatos', entries.length >= 1);

    const scale = anim.springValue(camera, 's') || 1;
    const slots = [...camera.querySelectorAll(':scope > .mesa-slot:not(.sale)')];
    const before = new Map();
    for (const slot of slots) {
      const drawing = slot.firstElementChild;
      before.set(slot.dataset.port, { slot: relBox(slot, camera, scale), drawing: relBox(drawing, camera, scale) });
    }
    const hadSlots = slots.length > 0;
    const byPort = new Map(slots.map((s) => [s.dataset.port, s]));
    const entering = [];
    const ordered = [];

    for (const entry of entries) {
      let slot = byPort.get(entry.port);
      if (!slot) {
        slot = doc().createElement('div');
        slot.className = 'mesa-slot';
        slot.dataset.port = entry.port;
        entering.push(slot);
      }
      const kindName = entryKind(entry);
      slot.dataset.device = entry.device ?? '';
      slot.classList.toggle('es-rueda', kindName === 'rueda');
      let content;
      if (entry.active && liveBelongs) {
        const copy = copies.get(entry.port);
        if (copy?.engine) mainEngine.poner(copy.engine.foto());
        if (copy) {
          copy.el.remove();
          releaseCopy(entry.port);
        }
        content = liveRig(kindName);
      } else {
        content = copies.get(entry.port)?.el ?? makeCopy(entry.port, kindName, null)?.el ?? null;
      }
      if (content && content.parentElement !== slot) slot.replaceChildren(content);
      ordered.push(slot);
    }
    let anchor = reserve;
    for (const slot of ordered) {
      if (anchor.nextElementSibling !== slot) anchor.after(slot);
      anchor = slot;
    }
    if (!liveBelongs) {
      for (const rig of [liveRig('teclado'), liveRig('rueda')]) if (rig && rig.parentElement !== reserve) reserve.appendChild(rig);
    }

    const ports = new Set(entries.map((e) => e.port));
    let leaving = false;
    for (const slot of slots) {
      const port = slot.dataset.port;
      if (ports.has(port)) continue;
      leaving = true;
      const held = slot.querySelector(':scope > .dalu-rig:not(.mesa-copia)');
      if (held) {
        const stand = held.cloneNode(true);
        stripCopy(stand);
        stand.classList.add('mesa-copia');
        slot.replaceChildren(stand);
        reserve.appendChild(held);
      }
      releaseCopy(port);
      if (focused === port) focused = null;
      slot.classList.add('sale', 'apagado');
      const box = before.get(port)?.slot;
      if (box) {
        slot.style.position = 'absolute';
        slot.style.left = `${box.left}px`;
        slot.style.top = `${box.top}px`;
        slot.style.width = `${box.width}px`;
        slot.style.height = `${box.height}px`;
      }
      anim.springTo(slot, { o: 0, s: 0.82, ty: -22, blur: 10 }, { preset: SPRING_PRESETS.salir, origin: 'center' }).then(() => slot.remove());
    }
    if (entries.length < 2) focused = null;
    d.classList.toggle('enfocado', focused !== null);
    for (const slot of ordered) slot.classList.toggle('en-foco', focused !== null && slot.dataset.port === focused);

    for (const slot of entering) {
      anim.springSet(slot, { o: 0, s: 0.88, ty: -18, blur: 10 }, { origin: 'center' });
      anim.springTo(slot, { o: 1, s: 1, ty: 0, blur: 0 }, { preset: SPRING_PRESETS.llegar, delay: hadSlots ? ENTER_DELAY_MS : 0, origin: 'center' });
    }
    for (const slot of ordered) {
      if (entering.includes(slot)) continue;
      const drawing = slot.firstElementChild;
      const old = before.get(slot.dataset.port)?.drawing;
      if (!drawing || !old) continue;
      drawing.style.transform = '';
      const now = relBox(drawing, camera, scale);
      if (!now || !now.width) continue;
      const s = old.width / now.width;
      const tx = old.left + old.width / 2 - (now.left + (now.width * s) / 2);
      const ty = old.top + old.height / 2 - (now.top + (now.height * s) / 2);
      if (Math.abs(tx) < 0.5 && Math.abs(ty) < 0.5 && Math.abs(s - 1) < 0.01) {
        anim.springSet(drawing, { tx: anim.springValue(drawing, 'tx'), ty: anim.springValue(drawing, 'ty'), s: anim.springValue(drawing, 's') }, { keepVelocity: true, origin: '0 0' });
        continue;
      }
      anim.springSet(drawing, { tx, ty, s }, { keepVelocity: true, origin: '0 0' });
      anim.springTo(drawing, { tx: 0, ty: 0, s: 1 }, { preset: SPRING_PRESETS.recolocar, delay: leaving ? REPLACE_DELAY_MS : 0, origin: '0 0' });
    }
    if (entering.length && focused === null) setTimeout(updateCamera, 0);
    else updateCamera();
  }

  function offsetWithin(el, ancestor) {
    let x = 0;
    let y = 0;
    for (let n = el; n && n !== ancestor; n = n.offsetParent) {
      x += n.offsetLeft;
      y += n.offsetTop;
    }
    return { x, y };
  }

  function updateCamera() {
    const camera = $('mesa-camara');
    const view = $('view-dashboard');
    const d = dash();
    if (!camera || !view || !d) return;
    d.classList.toggle('enfocado', focused !== null);
    for (const slot of d.querySelectorAll('.mesa-slot')) slot.classList.toggle('en-foco', focused !== null && slot.dataset.port === focused);
    const viewW = view.clientWidth;
    const viewH = view.clientHeight;
    const camOffset = offsetWithin(camera, view);
    const aim = (px, py, cx, cy, s) => anim.springTo(camera, {
      tx: cx - camOffset.x - px * s,
      ty: cy - camOffset.y - py * s,
      s,
    }, { preset: SPRING_PRESETS.camara, origin: '0 0' });
    if (zoom) {
      const kindName = deviceKind() === 'rueda' ? 'rueda' : 'teclado';
      const rig = liveRig(kindName);
      const board = rig?.querySelector('.dalu-board');
      if (!board || !board.offsetWidth) return;
      const units = kindName === 'rueda' ? WHEEL_BOARD : KEYBOARD_BOARD;
      const unit = board.offsetWidth / units.w;
      const fr = ZOOM_FRAMES[kindName][zoom] ?? ZOOM_FRAMES[kindName].keys;
      const at = offsetWithin(board, camera);
      const frame = {
        x: at.x + (fr.x0 + units.w / 2) * unit,
        y: at.y + (fr.z0 + units.d / 2) * unit,
        w: (fr.x1 - fr.x0) * unit,
        h: (fr.z1 - fr.z0) * unit,
      };
      const panel = $('zoom-panel');
      const sheet = !!panel && panel.offsetWidth >= viewW - 1;
      const freeW = viewW - (sheet ? 0 : panel?.offsetWidth ?? 0) - 2 * CAMERA_MARGIN;
      const freeH = viewH - (sheet ? panel?.offsetHeight ?? 0 : 0) - 2 * CAMERA_MARGIN;
      const s = Math.min(freeW / frame.w, freeH / frame.h, (3 * LARGEST_WIDTH[kindName]) / board.offsetWidth);
      aim(frame.x + frame.w / 2, frame.y + frame.h / 2, CAMERA_MARGIN + freeW / 2, CAMERA_MARGIN + freeH / 2, s);
      return;
    }
    const slot = focused !== null ? d.querySelector(`.mesa-slot[data-port="${cssEscape(focused)}"]`) : null;
    const drawing = slot?.querySelector('.dalu-board') ?? null;
    if (drawing && drawing.offsetWidth) {
      const kindName = slot.classList.contains('es-rueda') ? 'rueda' : 'teclado';
      const w = drawing.offsetWidth;
      const h = drawing.offsetHeight;
      const s = Math.min((viewW - 2 * CAMERA_MARGIN) / w, (viewH - 2 * CAMERA_MARGIN) / h, LARGEST_WIDTH[kindName] / w);
      const at = offsetWithin(drawing, camera);
      aim(at.x + w / 2, at.y + h / 2, viewW / 2, viewH / 2, s);
      return;
    }
    anim.springTo(camera, { tx: 0, ty: 0, s: 1 }, { preset: SPRING_PRESETS.camara, origin: '0 0' });
  }

  function cssEscape(text) {
    return String(text).replace(/["\\]/g, '\\$&');
  }

  function onOtherDeviceLine(event) {
    const port = event?.port;
    const line = event?.line;
    if (typeof line !== 'string') return;
    const copy = copies.get(port);
    if (!copy) return;
    copy.engine?.onTelemetry(line);
    let m;
    if ((m = /^KEY_EV:(\d+):([^:]*)/.exec(line))) {
      const key = Number(m[1]);
      const pressed = m[2] === '1';
      const keys = copy.el.querySelectorAll(copy.kind === 'rueda' ? '.rw-key' : '.hw-key');
      keys[key - 1]?.classList.toggle('active', pressed);
      const v = LabelSlotOfKey[key - 1];
      if (copy.kind !== 'rueda' && v) copy.engine?.setPressed(v - 1, pressed);
      return;
    }
    if (line.startsWith('WHEEL:')) {
      const face = copy.el.querySelector(copy.kind === 'rueda' ? '.rw-scroll' : '.hw-scroll');
      if (!face) return;
      face.classList.add('active');
      clearTimeout(copy.wheelTimer);
      copy.wheelTimer = setTimeout(() => face.classList.remove('active'), WHEEL_LIGHT_MS);
    }
  }

  function setDevices(list) {
    devices = Array.isArray(list) ? list.filter((d) => d && typeof d === 'object') : [];
    layoutTable();
  }

  async function cambiarAparato(port, { mesa = false } = {}) {
    if (switching) return false;
    if (store.dirty || store.syncing) {
      toast(`Espera un momento a que se guarden los cambios ${deviceWords(store.deviceInfo).en}`, 'info');
      return false;
    }
    if (mesa) {
      const current = activePort();
      if (port === current) return false;
      if (current != null && !copies.has(current) && store.connected) {
        makeCopy(current, deviceKind() === 'rueda' ? 'rueda' : 'teclado', mainEngine.foto());
      }
      previousFocus = focused;
      switching = { port, reading: false };
      layoutTable();
      focusPort(port);
    }
    try {
      await variants.removeAppliedVariant();
    } catch {
      // the switch goes on
    }
    try {
      await macros.flushMacroStore();
    } catch {
      // the switch goes on
    }
    let ok = false;
    try {
      ok = !!(await client.selectDevice(port));
    } catch {
      ok = false;
    }
    if (!ok) {
      if (mesa) {
        switching = null;
        lastSignature = null;
        layoutTable();
        focusPort(previousFocus);
      }
      toast('Ese aparato ya no responde', 'error');
      return false;
    }
    return true;
  }

  function followSwitch() {
    if (switching) {
      if (store.syncing) switching.reading = true;
      if (switching.reading && store.connected && store.deviceInfo?.port === switching.port && !store.syncing) switching = null;
    }
    layoutTable();
  }

  // --- start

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

  async function stopDemo() {
    try {
      await client.setDemo(false);
    } catch {
      toast(`${deviceWords(store.deviceInfo).El} no respondió`, 'error');
      return;
    }
    store.demoActive = false;
    store.demoTouch = false;
    store.notify();
    try {
      if (await sync.refreshContext()) await icons.loadProfileIcons(store.activeProfileIdx);
    } catch {
      // the next context line corrects it
    }
  }

  function init() {
    if (started) return;
    started = true;
    buildMarkup();
    const canvases = [];
    for (const c of $('keyboard-visualizer')?.querySelectorAll('.rig-teclado canvas[data-screen]') ?? []) {
      canvases[Number(c.getAttribute('data-screen'))] = c;
    }
    mainEngine.attach(canvases);
    mainEngine.onLiveChange(() => render());
    client.onDeviceEvent('telemetry', onLine);
    dial.onWheelAngle(turnMarkers);
    icons.onIconsChanged(() => render());
    games.onGamesEvent('estado', () => render());
    $('rig-demo-stop')?.addEventListener('click', (e) => {
      e.stopPropagation();
      stopDemo();
    });
    $('keyboard-visualizer')?.addEventListener('click', onVisualizerClick);
    $('keyboard-visualizer')?.addEventListener('pointerdown', onPointerDown);
    $('view-dashboard')?.addEventListener('click', onViewClick);
    $('view-dashboard')?.addEventListener('scroll', (e) => {
      if (zoom && (e.currentTarget.scrollTop || e.currentTarget.scrollLeft)) e.currentTarget.scrollTo(0, 0);
    });
    doc().defaultView?.addEventListener('keydown', onKey);
    doc().defaultView?.addEventListener('resize', () => updateCamera());
    client.onDeviceEvent('devices', (list) => setDevices(list));
    client.onDeviceEvent('telemetria', onOtherDeviceLine);
    client.onDeviceEvent('disconnected', () => {
      lastSignature = null;
      followSwitch();
    });
    store.subscribe(followSwitch);
    Promise.resolve()
      .then(() => client.listDevices())
      .then((list) => setDevices(list), () => {});
    render();
    layoutTable();
  }

  function shown() {
    if (zoom) {
      editor.renderPanel();
      updateCamera();
    }
  }

  return {
    init,
    render,
    shown,
    openTarget,
    closeZoom,
    isZoomed: () => zoom !== null,
    refreshMarker,
    cambiarAparato,
    keyScreenImage,
    layoutTable,
    updateCamera,
    setDevices,
    speeds,
    zoomZone: () => zoom,
    focusedPort: () => focused,
    switchState: () => (switching ? { ...switching } : null),
    copyOf: (port) => copies.get(port) ?? null,
    onLine,
  };
}
