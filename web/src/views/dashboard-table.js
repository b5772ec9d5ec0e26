// The live view's table: every plugged-in device on it (the active one drawn live, the others as copies that
// mirror their own lines), the camera that focuses one device or zooms onto a zone beside the editor, the
// springs that move drawings as devices come and go, and switching the active device from the table.
import { crearEspejo } from '../oled-mirror.js';
import { isWheel, deviceWords } from '../features.js';
import { LabelSlotOfKey } from '../profile-model.js';
import { SPRING_PRESETS } from '../spring.js';
import { JOB, UNHELD } from '../device-jobs.js';
import {
  KEYBOARD_BOARD, WHEEL_BOARD, LARGEST_WIDTH, ZOOM_FRAMES, WHEEL_LIGHT_MS, ENTER_DELAY_MS, REPLACE_DELAY_MS, CAMERA_MARGIN,
} from './dashboard-board.js';

// ctx: the live view's shared context: store, client, mirror, anim, bridge(), toast, variants, macros, doc, $(id),
// dash(), zoom(), board (deviceKind, liveRig), jobs (the page's device jobs).
export function createTable(ctx) {
  const { store, client, anim, bridge, toast, variants, macros, doc, $, dash } = ctx;
  const jobs = ctx.jobs ?? UNHELD;
  const mainEngine = ctx.mirror;
  const deviceKind = () => ctx.board.deviceKind();
  const liveRig = (kindName) => ctx.board.liveRig(kindName);
  let devices = [];
  const copies = new Map(); // port → {el, engine}
  let focused = null;
  let switching = null;
  let previousFocus = null;
  let lastSignature = null;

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

  const entryKind = (entry) => (isWheel({ device: entry.device }) ? 'rueda' : 'teclado');
  const drawingKind = (el) => (el.classList.contains('rig-rueda') ? 'rueda' : 'teclado');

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

  // Drawings no longer shown (a departed device's stand-in, a copy that gave way to the live drawing) and slots
  // that have left, kept to be shown again: a replug then makes no new drawing and no new slot.
  const spare = { teclado: [], rueda: [] };
  const spareSlots = [];
  const spareScreens = new WeakMap(); // drawing → its canvases in screen order

  // A drawing of the kind stripped of what ties it to the live one.
  function strippedDrawing(kindName) {
    const kept = spare[kindName].pop();
    if (kept) return kept;
    const source = liveRig(kindName);
    if (!source) return null;
    const el = source.cloneNode(true);
    const screens = kindName === 'rueda' ? [] : [...el.querySelectorAll('canvas[data-screen]')].sort(
      (a, b) => Number(a.getAttribute('data-screen')) - Number(b.getAttribute('data-screen')),
    );
    stripCopy(el);
    el.classList.add('mesa-copia');
    spareScreens.set(el, screens);
    return el;
  }

  // A drawing taken off the table, back to the spares (anything but a copy is left alone).
  function keepDrawing(el) {
    if (!el?.classList.contains('mesa-copia')) return;
    el.remove();
    for (const lit of [...el.querySelectorAll('.active')]) lit.classList.remove('active');
    el.removeAttribute('data-tip');
    anim.springSet(el, { tx: 0, ty: 0, s: 1 });
    const kept = spare[drawingKind(el)];
    if (!kept.includes(el)) kept.push(el);
  }

  function makeCopy(port, kindName, picture) {
    const el = strippedDrawing(kindName);
    if (!el) return null;
    const canvases = spareScreens.get(el) ?? [];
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
        slot = spareSlots.pop() ?? doc().createElement('div');
        slot.removeAttribute('style');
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
          releaseCopy(entry.port);
          keepDrawing(copy.el);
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
        slot.replaceChildren(...[strippedDrawing(drawingKind(held))].filter(Boolean));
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
      anim.springTo(slot, { o: 0, s: 0.82, ty: -22, blur: 10 }, { preset: SPRING_PRESETS.salir, origin: 'center' }).then(() => {
        slot.remove();
        keepDrawing(slot.firstElementChild);
        slot.replaceChildren();
        anim.springSet(slot, { o: 1, s: 1, ty: 0, blur: 0 });
        spareSlots.push(slot);
      });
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
    const zoom = ctx.zoom();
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

  // Another device into use: refused while a job holds the device in use or its changes are still being saved;
  // the switch is itself a job until the bridge has taken the other device. Answers whether it was taken.
  async function cambiarAparato(port, { mesa = false } = {}) {
    if (switching || jobs.refuse()) return false;
    // Only changes on their way to the device's memory are waited for: those kept until the user decides (filming
    // mode's, never saved to this keyboard; a restore that did not finish) keep no one from going to another device.
    if (ctx.saveUnderWay() || store.syncing) {
      (ctx.answer ?? toast)(`Espera un momento a que se guarden los cambios ${deviceWords(store.deviceInfo).en}`, 'info');
      return false;
    }
    return (await jobs.run(JOB.deviceSwitch, () => switchDevice(port, mesa))) === true;
  }

  async function switchDevice(port, mesa) {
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

  return {
    listed,
    activePort,
    focusPort,
    layoutTable,
    updateCamera,
    onOtherDeviceLine,
    setDevices,
    cambiarAparato,
    followSwitch,
    focusedPort: () => focused,
    switchState: () => (switching ? { ...switching } : null),
    isSwitching: () => switching !== null,
    forgetLayout() {
      lastSignature = null;
    },
    copyOf: (port) => copies.get(port) ?? null,
  };
}
