// The icon editor (view "view-oled"): draws the 72×40 one-bit image of a key screen or of a profile's icon with
// four tools, undo and redo, zoom, canvas actions and a layer (picture, library icon, text or cut-out), and sends
// it to the keyboard, reads it back or removes it.
import {
  WIDTH, HEIGHT, newIconBitmap, setPixel, floodFill, drawBitmapLine, drawBorder, invertBitmap, clearBitmap,
  combineBitmaps, drawIconPreview, imageLayerFromFile, imageLayerFromSvg, layerBox,
} from '../oled-bitmap.js';
import { iconLibrary, iconCategories, searchIcons, iconSvg, iconById } from '../icon-library.js';
import { labelSlotOf, PROFILE_ICON_SLOT, maskHas } from '../profile-model.js';
import { escapeHtml } from '../kit.js';
import { deviceWords, hasScreens } from '../features.js';
import * as L from './oled-layers.js';

export const ZOOM_MIN = 3;
export const ZOOM_MAX = 28;
export const ZOOM_DEFAULT = 9;
export const ZOOM_MARGIN = 28;
export const UNDO_DEPTH = 50;

export const TOOLS = Object.freeze([
  { id: 'pencil', label: 'Lápiz', key: 'P', icon: 'pencil' },
  { id: 'eraser', label: 'Borrador', key: 'E', icon: 'eraser' },
  { id: 'fill', label: 'Relleno', key: 'G', icon: 'fill' },
  { id: 'select', label: 'Selección', key: 'M', icon: 'select' },
]);

const CAPTIONS = {
  pencil: 'Clic para encender píxeles · clic derecho para apagarlos',
  eraser: 'Arrastra para apagar píxeles',
  fill: 'Clic para rellenar una zona cerrada · clic derecho para vaciarla',
  select: 'Arrastra un recuadro alrededor de algo para moverlo o cambiarle el tamaño',
};
const LAYER_CAPTION = 'Arrastra para mover · tira de la esquina para cambiar el tamaño · <kbd>↩</kbd> fija · <kbd>Esc</kbd> cancela';

// Zoom steps: 1 below 8, 2 from 8 to 15, 4 from 16.
export const zoomStep = (z) => (z < 8 ? 1 : z < 16 ? 2 : 4);
export const zoomIn = (z) => Math.min(ZOOM_MAX, z + zoomStep(z));
export const zoomOut = (z) => Math.max(ZOOM_MIN, z - zoomStep(z - 1));

export function initialEditorState() {
  return {
    profile: 0, kind: 'key', page: 0, key: 0, layer: 'normal', tool: 'pencil', tab: 'library', zoom: ZOOM_DEFAULT,
    buffer: newIconBitmap(), drawing: false, drawValue: 1, lastPos: null, undoStack: [], redoStack: [],
    dirty: false, saving: false,
    source: null, layerXf: null, layerMoved: false, dragging: null, selecting: null, outline: null,
    textDraft: '', textFont: 'Segoe UI', textBold: true, libQuery: '', libCat: 'all',
  };
}

// Bit n of a mask set or cleared; masks are plain numbers that may pass 32 bits.
export function withMaskBit(mask, bit, on) {
  const m = Number.isFinite(Number(mask)) && Number(mask) > 0 ? Number(mask) : 0;
  const has = maskHas(m, bit);
  if (on && !has) return m + 2 ** bit;
  if (!on && has) return m - 2 ** bit;
  return m;
}

// How long a send runs before the editor shows it as under way.
const BUSY_SHOWN_AFTER_MS = 150;

const errText = (err) => (err instanceof Error ? err.message : String(err ?? ''));

// deps: state (the store and its operations: store, pageCountOf, pagesSupported, markEdited), icons (iconOf,
// putIcon, loadProfileIcons), client (uploadIcon, clearIcon, readIcon, onDeviceEvent), ensurePage, kit
// (requireDevice, confirmar, toast, pintarDeslizador), navigateBack, icon (interface icon markup), doc.
export function createIconEditor(deps) {
  const { state, icons, client, kit } = deps;
  const store = state.store;
  const ensurePage = deps.ensurePage;
  const navigateBack = deps.navigateBack ?? (() => {});
  const uiIcon = deps.icon ?? (() => '');
  const doc = () => deps.doc ?? globalThis.document;
  const win = () => doc().defaultView ?? globalThis.window;
  const s = initialEditorState();

  const $ = (id) => doc().getElementById(id);
  const root = () => $('view-oled');
  const isActive = () => !!root()?.classList.contains('active');

  // --- target

  const profileObj = () => store.profiles[s.profile] ?? null;
  function slotOf() {
    if (s.kind === 'profile') return PROFILE_ICON_SLOT;
    const slot = labelSlotOf(s.key, s.layer);
    return slot < 0 ? -1 : slot;
  }
  const cachePage = () => (s.kind === 'profile' ? 0 : s.page);

  function openTarget(target = {}) {
    const { profile, key, layer, kind } = target ?? {};
    if (Number.isInteger(profile) && profile >= 0 && profile < store.profiles.length) s.profile = profile;
    if (layer === 'normal' || layer === 'super') s.layer = layer;
    s.kind = kind === 'profile' ? 'profile' : 'key';
    endPointerWork();
    dropLayer({ restoreCut: true });
    if (Number.isInteger(key) && labelSlotOf(key, s.layer) >= 0) s.key = key;
    s.page = s.kind === 'profile' ? 0 : (profileObj()?.pageIdx ?? 0);
    const slot = slotOf();
    const cached = slot >= 0 ? icons.iconOf(s.profile, slot, cachePage()) : null;
    s.buffer = cached ? Uint8Array.from(cached) : newIconBitmap();
    s.undoStack = [];
    s.redoStack = [];
    s.dirty = false;
    s.saving = false;
    s.selecting = null;
    render();
    Promise.resolve().then(() => icons.loadProfileIcons(s.profile)).catch(() => {});
    (win()?.requestAnimationFrame ?? ((f) => setTimeout(f, 0)))(() => fitZoom());
    const title = $('view-title');
    if (title) title.textContent = s.kind === 'profile' ? 'Icono del perfil' : 'Icono de la tecla';
  }

  // --- drawing, snapshots, undo

  function snapshot() {
    s.undoStack.push(Uint8Array.from(s.buffer));
    if (s.undoStack.length > UNDO_DEPTH) s.undoStack.shift();
    s.redoStack = [];
    s.dirty = true;
  }

  function undo() {
    if (!s.undoStack.length) return;
    s.redoStack.push(s.buffer);
    s.buffer = s.undoStack.pop();
    s.dirty = true;
    redraw();
  }

  function redo() {
    if (s.source || !s.redoStack.length) return;
    s.undoStack.push(s.buffer);
    s.buffer = s.redoStack.pop();
    s.dirty = true;
    redraw();
  }

  function canvasAction(act) {
    snapshot();
    if (act === 'clear') clearBitmap(s.buffer);
    else if (act === 'invert') invertBitmap(s.buffer);
    else drawBorder(s.buffer);
    redraw();
  }

  // --- layer life

  function dropLayer({ restoreCut = false } = {}) {
    if (restoreCut && s.source?.cut && s.undoStack.length) s.buffer = s.undoStack.pop();
    if (s.source?.kind === 'text') s.textDraft = '';
    s.source = null;
    s.layerXf = null;
    s.dragging = null;
    s.outline = null;
  }

  function placeSource(src) {
    if (s.source?.cut) fixLayer({ render: false });
    else dropLayer();
    s.source = src;
    s.layerXf = L.defaultTransform(src);
    s.layerMoved = false;
    L.centreLayer(s);
    renderLayerChange();
  }

  function fixLayer({ render: again = true } = {}) {
    if (!s.source) return;
    const over = L.rasterOf(s);
    snapshot();
    s.buffer = combineBitmaps(s.buffer, over, s.layerXf.mode);
    dropLayer();
    if (again) renderLayerChange();
  }

  function cancelLayer() {
    s.selecting = null;
    if (!s.source) {
      redraw();
      return;
    }
    dropLayer({ restoreCut: true });
    renderLayerChange();
  }

  function deleteLayer() {
    if (!s.source) return;
    if (s.source.cut) {
      dropLayer();
      renderLayerChange();
    } else cancelLayer();
  }

  function newCanvas(w, h) {
    const c = doc().createElement('canvas');
    c.width = w;
    c.height = h;
    return c;
  }

  function cutSelection() {
    const rect = L.selectionRect(s.selecting);
    s.selecting = null;
    const picture = L.selectionPicture(s.buffer, rect, newCanvas);
    if (!picture) {
      redraw();
      return;
    }
    snapshot();
    for (let y = rect.top; y < rect.bottom; y++) for (let x = rect.left; x < rect.right; x++) setPixel(s.buffer, x, y, 0);
    const { source, layerXf } = L.cutSource(picture, rect);
    s.source = source;
    s.layerXf = layerXf;
    s.layerMoved = true;
    renderLayerChange();
  }

  function afterTransform() {
    updateLayerReadouts();
    redraw();
  }

  function setSize(h) {
    if (!s.source) return;
    L.resizeLayer(s, h);
    afterTransform();
  }

  function textEdited(value) {
    s.textDraft = value;
    const placedText = s.source?.kind === 'text';
    if (!value.trim()) {
      if (placedText) {
        dropLayer();
        s.textDraft = '';
        renderLayerChange({ keepText: true });
      }
      return;
    }
    if (placedText) rebuildText();
    else if (!s.source) placeSource(L.textSource(s));
  }

  function rebuildText() {
    s.source = L.textSource(s);
    if (!s.layerMoved) L.fitLayer(s);
    afterTransform();
  }

  async function pickLibrary(id) {
    const entry = iconById(id);
    if (!entry) return;
    try {
      const src = await imageLayerFromSvg(iconSvg(entry, { size: 256, color: '#fff' }), { size: 256 });
      src.label = entry.name;
      placeSource(src);
    } catch (err) {
      kit.toast(`No se pudo cargar el icono: ${errText(err)}`, 'error');
    }
  }

  async function placeFile(file) {
    try {
      const src = await imageLayerFromFile(file);
      if (!(src.naturalWidth > 0 && src.naturalHeight > 0)) throw new Error('la imagen está vacía');
      src.label = file?.name || 'Imagen pegada';
      placeSource(src);
    } catch (err) {
      kit.toast(`No se pudo leer la imagen: ${errText(err)}`, 'error');
    }
  }

  // --- device

  function setMask(on) {
    const prof = profileObj();
    if (!prof) return;
    const slot = slotOf();
    const page = s.kind === 'profile' ? prof.pages?.[0] : (prof.pages?.[prof.pageIdx ?? 0] ?? prof.pages?.[0]);
    if (page) page.oledMask = withMaskBit(page.oledMask, slot, on);
  }

  // The slot edited, when the device in use can show it; otherwise -1, once the reason has been told.
  function writableSlot() {
    if (!kit.requireDevice()) return -1;
    if (!hasScreens(store.deviceInfo)) {
      kit.toast(`${deviceWords(store.deviceInfo).El} no tiene pantallas para iconos`, 'error');
      return -1;
    }
    const slot = slotOf();
    if (slot < 0) kit.toast('Esa tecla no tiene pantalla', 'error');
    return slot;
  }

  async function upload() {
    if (s.saving) return;
    const slot = writableSlot();
    if (slot < 0) return;
    endPointerWork();
    // The page is drawn again only after the send, or once it has taken long enough to show: a repaint of the
    // editor between the icon's chunks would hold each reply back for as long as it takes.
    const layered = !!s.source;
    if (layered) fixLayer({ render: false });
    s.saving = true;
    const busy = setTimeout(() => {
      if (!s.saving) return;
      if (layered) renderLayerChange();
      renderHead();
    }, BUSY_SHOWN_AFTER_MS);
    try {
      if (s.kind === 'key') await ensurePage(s.profile, s.page);
      const bytes = Uint8Array.from(s.buffer);
      await client.uploadIcon(s.profile, slot, bytes);
      icons.putIcon(s.profile, slot, bytes, cachePage());
      setMask(true);
      state.markEdited();
      s.saving = false;
      kit.toast(s.kind === 'profile' ? 'Icono guardado en el perfil' : `Icono guardado en la tecla ${s.key + 1}`);
      dropLayer();
      s.dirty = false;
      navigateBack();
    } catch (err) {
      s.saving = false;
      if (layered) renderLayerChange();
      renderHead();
      kit.toast(`No se pudo guardar: ${errText(err)}`, 'error');
    } finally {
      clearTimeout(busy);
    }
  }

  async function loadCurrent() {
    const slot = writableSlot();
    if (slot < 0) return;
    let bytes;
    try {
      if (s.kind === 'key') await ensurePage(s.profile, s.page);
      bytes = await client.readIcon(s.profile, slot);
    } catch (err) {
      kit.toast(`Error: ${errText(err)}`, 'error');
      return;
    }
    if (!bytes) {
      kit.toast(s.kind === 'profile' ? 'Este perfil no tiene icono guardado' : 'Esa tecla no tiene icono guardado', 'info');
      return;
    }
    icons.putIcon(s.profile, slot, Uint8Array.from(bytes), cachePage());
    dropLayer({ restoreCut: true });
    snapshot();
    s.buffer = Uint8Array.from(bytes);
    render();
    kit.toast('Icono recuperado del teclado');
  }

  async function resetSlot() {
    const slot = writableSlot();
    if (slot < 0) return;
    const ok = await kit.confirmar({
      titulo: `¿Quitar ${deviceWords(store.deviceInfo).del} el icono ${s.kind === 'profile' ? `del perfil «${profileObj()?.name ?? ''}»` : `de la tecla ${s.key + 1}`}?`,
      mensaje: s.kind === 'profile' ? 'El menú de perfiles volverá a mostrar el nombre del perfil.' : 'La tecla volverá a mostrar su nombre en la pantalla.',
      aceptar: 'Quitar',
      peligro: true,
    });
    if (!ok) return;
    try {
      if (s.kind === 'key') await ensurePage(s.profile, s.page);
      await client.clearIcon(s.profile, slot);
      icons.putIcon(s.profile, slot, null, cachePage());
      setMask(false);
      dropLayer({ restoreCut: true });
      s.buffer = newIconBitmap();
      s.undoStack = [];
      s.redoStack = [];
      state.markEdited();
      s.dirty = false;
      render();
      kit.toast(s.kind === 'profile' ? 'Icono del perfil quitado' : 'Icono quitado; vuelve el nombre de la tecla');
    } catch (err) {
      kit.toast(`Error: ${errText(err)}`, 'error');
    }
  }

  // --- leaving

  const isDirty = () => s.dirty || !!s.source;

  async function confirmLeave() {
    if (!isDirty()) {
      endPointerWork();
      return true;
    }
    const ok = await kit.confirmar({
      titulo: '¿Descartar los cambios?',
      mensaje: 'Lo que has dibujado en este icono no se guardará en el teclado.',
      aceptar: 'Descartar',
      peligro: true,
    });
    if (!ok) return false;
    endPointerWork();
    dropLayer({ restoreCut: true });
    s.dirty = false;
    return true;
  }

  // Another device in use, or none: what was drawn for the previous one is dropped, never sent to the next,
  // and an open editor goes back to where it was opened from. `previous`: the device it was drawn for.
  function deviceChanged(previous) {
    if (!isActive()) return;
    const drawn = isDirty();
    endPointerWork();
    dropLayer({ restoreCut: true });
    s.dirty = false;
    if (drawn) {
      const why = previous ? `${deviceWords(previous).gone}: el` : 'El';
      kit.toast(`${why} icono dibujado no se ha guardado`, 'error', 6000);
    }
    navigateBack();
  }

  async function exit() {
    if (!(await confirmLeave())) return;
    dropLayer({ restoreCut: true });
    s.dirty = false;
    navigateBack();
  }

  // --- zoom

  function setZoom(z) {
    const zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(z)));
    if (zoom === s.zoom) return;
    s.zoom = zoom;
    redraw();
    const label = $('oled-zoom-level');
    if (label) label.textContent = `${zoom}×`;
    const out = root()?.querySelector('[data-act="zoom-out"]');
    const inn = root()?.querySelector('[data-act="zoom-in"]');
    if (out) out.disabled = zoom <= ZOOM_MIN;
    if (inn) inn.disabled = zoom >= ZOOM_MAX;
  }

  function fitZoomValue() {
    const wrap = $('oled-canvas-wrap');
    if (!wrap) return ZOOM_DEFAULT;
    const cs = win()?.getComputedStyle?.(wrap);
    const px = (v) => Number.parseFloat(v) || 0;
    const w = wrap.clientWidth - px(cs?.paddingLeft) - px(cs?.paddingRight) - ZOOM_MARGIN;
    const h = wrap.clientHeight - px(cs?.paddingTop) - px(cs?.paddingBottom) - ZOOM_MARGIN;
    return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.floor(Math.min(w / WIDTH, h / HEIGHT))));
  }

  const fitZoom = () => setZoom(fitZoomValue());

  function wheelZoom(e) {
    if (!(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    const canvas = $('oled-canvas');
    const wrap = $('oled-canvas-wrap');
    if (!canvas || !wrap) return;
    const before = canvas.getBoundingClientRect();
    const bx = (e.clientX - before.left) / before.width;
    const by = (e.clientY - before.top) / before.height;
    setZoom(e.deltaY < 0 ? zoomIn(s.zoom) : zoomOut(s.zoom));
    const after = canvas.getBoundingClientRect();
    wrap.scrollLeft += after.left + bx * after.width - e.clientX;
    wrap.scrollTop += after.top + by * after.height - e.clientY;
  }

  // --- pointer

  // Fractional bitmap coordinates of a pointer event; null while the canvas has no size on screen (the view is
  // hidden) or the event has no usable position.
  function pointerPos(e) {
    const r = $('oled-canvas')?.getBoundingClientRect();
    if (!r || !(r.width > 0) || !(r.height > 0)) return null;
    const x = ((e.clientX - r.left) / r.width) * WIDTH;
    const y = ((e.clientY - r.top) / r.height) * HEIGHT;
    return Number.isFinite(x) && Number.isFinite(y) ? { x, y } : null;
  }

  // Ends whatever the pointer is doing on the canvas (a stroke, a selection being dragged, a layer being moved)
  // and lets the pointer go. Leaving the editor or sending runs it: the hidden canvas must not keep drawing.
  let capturedPointer = null;
  function endPointerWork() {
    s.drawing = false;
    s.lastPos = null;
    s.dragging = null;
    if (s.selecting) {
      s.selecting = null;
      s.outline = null;
    }
    const canvas = $('oled-canvas');
    if (capturedPointer != null && canvas?.hasPointerCapture?.(capturedPointer)) {
      try {
        canvas.releasePointerCapture(capturedPointer);
      } catch {
        // the pointer is already gone
      }
    }
    capturedPointer = null;
  }

  function showCoords(p) {
    const el = $('ie-coords');
    if (!el) return;
    const inside = p && p.x >= 0 && p.x < WIDTH && p.y >= 0 && p.y < HEIGHT;
    el.textContent = inside ? `x ${Math.floor(p.x)}   y ${Math.floor(p.y)}` : `${WIDTH} × ${HEIGHT} px`;
  }

  function onPointerDown(e) {
    const p = pointerPos(e);
    if (!p || !isActive() || s.saving) return;
    const canvas = e.currentTarget;
    canvas.setPointerCapture?.(e.pointerId);
    capturedPointer = e.pointerId;
    const px = Math.floor(p.x);
    const py = Math.floor(p.y);
    const right = e.button === 2;
    if (s.source) {
      L.startDrag(s, p.x, p.y);
      return;
    }
    if (s.tool === 'select') {
      s.selecting = { x0: p.x, y0: p.y, x1: p.x, y1: p.y };
      redraw();
      return;
    }
    snapshot();
    if (s.tool === 'fill') {
      floodFill(s.buffer, px, py, right ? 0 : 1);
    } else {
      s.drawing = true;
      s.drawValue = s.tool === 'eraser' || right ? 0 : 1;
      setPixel(s.buffer, px, py, s.drawValue);
      s.lastPos = { x: px, y: py };
    }
    redraw();
  }

  function onPointerMove(e) {
    const p = pointerPos(e);
    if (!p || !isActive()) {
      endPointerWork();
      return;
    }
    showCoords(p);
    const canvas = $('oled-canvas');
    if (s.source) {
      if (s.dragging) {
        L.dragTo(s, p.x, p.y);
        afterTransform();
      } else if (canvas) canvas.style.cursor = L.onCorner(s, p.x, p.y) ? 'nwse-resize' : 'move';
      return;
    }
    if (s.selecting) {
      s.selecting.x1 = p.x;
      s.selecting.y1 = p.y;
      redraw();
      return;
    }
    if (!s.drawing) return;
    const px = Math.floor(p.x);
    const py = Math.floor(p.y);
    const from = s.lastPos ?? { x: px, y: py };
    drawBitmapLine(s.buffer, from.x, from.y, px, py, s.drawValue);
    s.lastPos = { x: px, y: py };
    redraw();
  }

  function onPointerUp(e, cancelled = false) {
    capturedPointer = null;
    if (s.source) {
      s.dragging = null;
      return;
    }
    if (s.selecting) {
      const p = cancelled ? null : pointerPos(e);
      if (!p) {
        s.selecting = null;
        redraw();
      } else {
        s.selecting.x1 = p.x;
        s.selecting.y1 = p.y;
        cutSelection();
      }
      return;
    }
    s.drawing = false;
    s.lastPos = null;
  }

  // --- keyboard

  const isField = (el) => !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable);
  const isTyping = (el) => !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);

  function onKeyDown(e) {
    if (!isActive() || doc().querySelector('.alert-backdrop')) return;
    const ctrl = e.ctrlKey || e.metaKey;
    const key = e.key;
    const focus = doc().activeElement;
    const handled = () => e.preventDefault();
    if (key === 'Escape') {
      handled();
      if (s.source || s.selecting) cancelLayer();
      else if (isField(focus) && root()?.contains(focus)) focus.blur();
      else exit();
      return;
    }
    if (ctrl && key === 'Enter') {
      handled();
      if (s.source) fixLayer();
      else upload();
      return;
    }
    if (ctrl && (key === 's' || key === 'S')) {
      handled();
      upload();
      return;
    }
    if (isField(focus)) return;
    if (ctrl) {
      if (key === '+' || key === '=') { handled(); setZoom(zoomIn(s.zoom)); return; }
      if (key === '-') { handled(); setZoom(zoomOut(s.zoom)); return; }
      if (key === '0') { handled(); fitZoom(); return; }
      if (key === 'y' || key === 'Y' || ((key === 'z' || key === 'Z') && e.shiftKey)) { handled(); redo(); return; }
      if (key === 'z' || key === 'Z') {
        handled();
        if (s.source) cancelLayer();
        else undo();
        return;
      }
      return;
    }
    if (s.source) {
      if (key === 'Enter') { handled(); fixLayer(); return; }
      if (key === 'Delete' || key === 'Backspace') { handled(); deleteLayer(); return; }
      const arrows = { ArrowUp: [0, -1], ArrowDown: [0, 1], ArrowLeft: [-1, 0], ArrowRight: [1, 0] };
      if (arrows[key]) {
        handled();
        const step = e.shiftKey ? 5 : 1;
        L.nudgeLayer(s, arrows[key][0] * step, arrows[key][1] * step);
        afterTransform();
      }
      return;
    }
    if (e.altKey) return;
    const tool = TOOLS.find((t) => t.key === key.toUpperCase());
    if (tool) chooseTool(tool.id);
  }

  function chooseTool(id) {
    if (s.source || !TOOLS.some((t) => t.id === id)) return;
    s.tool = id;
    renderPalette();
    renderCaption();
  }

  function onPaste(e) {
    if (!isActive() || isTyping(doc().activeElement)) return;
    const items = [...(e.clipboardData?.items ?? [])];
    const item = items.find((it) => it.kind === 'file' && String(it.type).startsWith('image/'));
    const file = item?.getAsFile();
    if (!file) return;
    e.preventDefault();
    placeFile(file);
  }

  let dragDepth = 0;
  function onDrag(e) {
    if (!e.dataTransfer?.types?.includes?.('Files')) return;
    e.preventDefault();
    const stage = $('ie-stage');
    if (e.type === 'dragenter') dragDepth++;
    if (e.type === 'dragleave') dragDepth = Math.max(0, dragDepth - 1);
    stage?.classList.toggle('is-drop', dragDepth > 0);
  }

  function onDrop(e) {
    e.preventDefault();
    dragDepth = 0;
    $('ie-stage')?.classList.remove('is-drop');
    const files = [...(e.dataTransfer?.files ?? [])];
    const file = files.find((f) => String(f.type).startsWith('image/'));
    if (file) placeFile(file);
    else if (files.length) kit.toast('Eso no es una imagen', 'error');
  }

  // --- clicks and inputs

  function onClick(e) {
    const el = e.target?.closest?.('[data-act]');
    if (!el || !root()?.contains(el) || el.disabled) return;
    const act = el.getAttribute('data-act');
    const d = el.dataset;
    switch (act) {
      case 'tool': chooseTool(d.tool); break;
      case 'tab': s.tab = d.tab; renderInspector(); break;
      case 'zoom-in': setZoom(zoomIn(s.zoom)); break;
      case 'zoom-out': setZoom(zoomOut(s.zoom)); break;
      case 'zoom-fit': fitZoom(); break;
      case 'exit': exit(); break;
      case 'clear': case 'invert': case 'frame': if (!s.source) canvasAction(act); break;
      case 'undo': if (!s.source) undo(); break;
      case 'redo': redo(); break;
      case 'import': $('oled-file')?.click(); break;
      case 'upload': upload(); break;
      case 'load-current': loadCurrent(); break;
      case 'reset-slot': resetSlot(); break;
      case 'lib-cat': s.libCat = d.cat; renderLibrary(); break;
      case 'lib-pick': pickLibrary(d.id); break;
      case 'apply': fixLayer(); break;
      case 'cancel': cancelLayer(); break;
      case 'center': if (s.source) { s.layerMoved = true; L.centreLayer(s); afterTransform(); } break;
      case 'fit-layer': if (s.source) { L.fitLayer(s); afterTransform(); } break;
      case 'nudge': if (s.source) { L.nudgeLayer(s, Number(d.dx), Number(d.dy)); afterTransform(); } break;
      case 'size-step': if (s.source) setSize(Math.round(L.layerSizeOf(s)) + Number(d.d)); break;
      case 'xf-invert': if (s.source) { s.layerXf.invert = d.v; renderInspector(); redraw(); } break;
      case 'xf-blur': if (s.source) { s.layerXf.blur = Number(d.v); renderInspector(); redraw(); } break;
      case 'xf-dither': if (s.source) { s.layerXf.dither = !s.layerXf.dither; renderInspector(); redraw(); } break;
      case 'layer-mode': if (s.source) { s.layerXf.mode = d.v === 'replace' ? 'replace' : 'merge'; renderInspector(); redraw(); } break;
      case 'text-font': s.textFont = d.font; textStyleChanged(); break;
      case 'text-bold': s.textBold = d.v === '1'; textStyleChanged(); break;
      default: break;
    }
  }

  function textStyleChanged() {
    if (s.source?.kind === 'text') rebuildText();
    renderInspector();
  }

  let sizeDragging = false;
  function onInput(e) {
    const el = e.target;
    const act = el?.getAttribute?.('data-act');
    if (act === 'lib-search') {
      s.libQuery = el.value;
      renderLibGrid();
    } else if (act === 'text-draft') {
      textEdited(el.value);
    } else if (act === 'xf-size' && s.source) {
      sizeDragging = true;
      setSize(Number(el.value));
      sizeDragging = false;
    } else if (act === 'xf-threshold' && s.source) {
      s.layerXf.threshold = Number(el.value);
      redraw();
    }
  }

  function onFileChange(e) {
    const input = e.target;
    if (input?.id !== 'oled-file') return;
    const file = input.files?.[0];
    input.value = '';
    if (file) placeFile(file);
  }

  // --- markup

  function headMarkup() {
    const prof = profileObj();
    const name = escapeHtml(prof?.name || '');
    let title;
    let sub;
    if (s.kind === 'profile') {
      title = name || `Perfil ${s.profile + 1}`;
      sub = 'Icono del menú de perfiles';
    } else {
      title = `Tecla ${s.key + 1}`;
      const parts = [name || `Perfil ${s.profile + 1}`];
      const count = state.pageCountOf(prof);
      if (state.pagesSupported() && count > 1) parts.push(`Página ${s.page + 1} de ${count}`);
      sub = parts.join(' · ') + (s.layer === 'super' ? ' · <span class="ie-pill">SUPER</span>' : '');
    }
    const slot = slotOf();
    const target = s.kind === 'profile' ? 'al perfil' : `a la tecla ${s.key + 1}`;
    return `<button type="button" class="ie-btn" data-act="exit" title="Salir sin guardar (Esc)">Cancelar</button>` +
      `<div class="ie-titles"><h2 class="ie-title">${title}</h2><p class="ie-sub">${sub}</p></div>` +
      `<button type="button" id="btn-oled-upload" class="ie-btn primary" data-act="upload" title="Mandar el icono ${target} (Ctrl S)"` +
      `${s.saving || slot < 0 ? ' disabled' : ''}>${s.saving ? 'Guardando…' : 'Guardar'}</button>`;
  }

  function paletteMarkup() {
    const off = s.source ? ' disabled' : '';
    const tools = TOOLS.map((t) => `<button type="button" class="ie-tool${s.tool === t.id ? ' on' : ''}" role="radio"` +
      ` aria-checked="${s.tool === t.id}" data-act="tool" data-tool="${t.id}" title="${t.label} (${t.key})"${off}>${uiIcon(t.icon, 18)}</button>`).join('');
    const btn = (act, title, name, extra = '') => `<button type="button" class="ie-tool${extra}" data-act="${act}" title="${title}"${off}>${uiIcon(name, 18)}</button>`;
    return `<div class="ie-tools" role="radiogroup" aria-label="Herramienta">${tools}</div><span class="ie-sep"></span>` +
      btn('undo', 'Deshacer (Ctrl Z)', 'undo') + btn('redo', 'Rehacer (Ctrl Y)', 'redo') + '<span class="ie-sep"></span>' +
      btn('frame', 'Dibujar un marco', 'square') + btn('invert', 'Invertir el lienzo', 'invert') + btn('clear', 'Vaciar el lienzo', 'trash', ' danger');
  }

  function libGridMarkup() {
    // The grid is drawn while the view is shown (it is rendered again each time the view opens).
    if (!isActive()) return '';
    const results = searchIcons(s.libQuery, s.libCat);
    if (!results.length) {
      return '<div class="ie-empty"><b>Sin resultados</b><p>Prueba con otra palabra, como «flecha», «carpeta» o «volumen».</p></div>';
    }
    const cell = (e) => `<button type="button" class="ie-lib-icon" data-act="lib-pick" data-id="${e.id}" title="${escapeHtml(e.name)}">${iconSvg(e)}</button>`;
    const grouped = s.libCat === 'all' && !s.libQuery.trim();
    if (!grouped) return `<div class="ie-lib-cells">${results.map(cell).join('')}</div>`;
    return iconCategories.map((c) => {
      const list = results.filter((e) => e.cat === c.id);
      if (!list.length) return '';
      return `<h4 class="ie-lib-head">${escapeHtml(c.label)}</h4><div class="ie-lib-cells">${list.map(cell).join('')}</div>`;
    }).join('');
  }

  function libraryMarkup() {
    const chips = [{ id: 'all', label: 'Todos' }, ...iconCategories].map((c) => `<button type="button" class="ie-chip${s.libCat === c.id ? ' on' : ''}"` +
      ` data-act="lib-cat" data-cat="${c.id}">${escapeHtml(c.label)}</button>`).join('');
    return `<input type="search" class="ie-search" data-act="lib-search" placeholder="Buscar ${iconLibrary.length} iconos" value="${escapeHtml(s.libQuery)}">` +
      `<div class="ie-chips">${chips}</div><div id="oled-lib-grid" class="ie-lib-grid">${libGridMarkup()}</div>`;
  }

  function imageTabMarkup() {
    return `<button type="button" class="ie-dropzone" data-act="import">${uiIcon('photo', 26)}<b>Elegir una imagen…</b><span>PNG, JPG, SVG o WebP</span></button>` +
      '<p class="ie-note">También puedes arrastrarla hasta el lienzo o pegarla con <kbd>Ctrl V</kbd>.</p>' +
      '<p class="ie-note">Antes de fijarla podrás moverla, cambiarle el tamaño y ajustar cómo pasa a blanco y negro.</p>';
  }

  function inspectorMarkup() {
    const preview = '<div class="ie-preview"><canvas id="oled-preview" width="144" height="80" aria-label="Vista previa"></canvas><span>Vista previa</span></div>';
    if (s.source) {
      // The outline of the layer as it is now: the one kept from the last redraw may still be a selection's.
      return preview + `<div class="ie-layer">${L.layerPanelMarkup(s, L.outlineOf(s), { arrow: arrowIcon })}</div>`;
    }
    const tabs = [['library', 'Iconos'], ['text', 'Texto'], ['image', 'Imagen']].map(([id, label]) => `<button type="button" role="tab"` +
      ` class="ie-tab${s.tab === id ? ' on' : ''}" aria-selected="${s.tab === id}" data-act="tab" data-tab="${id}">${label}</button>`).join('');
    const body = s.tab === 'text' ? `<div class="ie-group">${L.textFieldsMarkup(s)}</div>` : s.tab === 'image' ? imageTabMarkup() : libraryMarkup();
    return preview + `<div class="ie-tabs" role="tablist">${tabs}</div><div class="ie-tab-body">${body}</div>` +
      '<div class="ie-foot"><h4>En el teclado</h4><button type="button" class="ie-btn" data-act="load-current">Recuperar el icono guardado</button>' +
      '<button type="button" class="ie-btn danger" data-act="reset-slot">Quitar el icono</button></div>';
  }

  function arrowIcon(name) {
    const d = { up: 'M12 19V5M6 11l6-6 6 6', down: 'M12 5v14M6 13l6 6 6-6', left: 'M19 12H5M11 6l-6 6 6 6', right: 'M5 12h14M13 6l6 6-6 6', center: 'M12 12h.01' }[name];
    return `<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"><path d="${d}"/></svg>`;
  }

  // --- rendering

  function render() {
    const el = root();
    if (!el) return;
    el.innerHTML = '<div class="ie">' +
      `<div class="ie-stage" id="ie-stage"><header class="ie-head" id="ie-head">${headMarkup()}</header>` +
      `<p class="ie-caption" id="ie-caption"></p>` +
      '<div class="oled-canvas-wrap" id="oled-canvas-wrap"><canvas id="oled-canvas"></canvas></div>' +
      `<div class="ie-bar"><span class="ie-coords" id="ie-coords">${WIDTH} × ${HEIGHT} px</span>` +
      '<div class="ie-palette" id="ie-palette"></div>' +
      `<div class="ie-zoom"><button type="button" class="ie-tool" data-act="zoom-out" title="Alejar (Ctrl −)">${uiIcon('minus', 16)}</button>` +
      `<button type="button" class="ie-zoom-level" id="oled-zoom-level" data-act="zoom-fit" title="Encajar en la ventana (Ctrl 0)">${s.zoom}×</button>` +
      `<button type="button" class="ie-tool" data-act="zoom-in" title="Acercar (Ctrl +)">${uiIcon('plus', 16)}</button></div></div>` +
      '<div class="ie-drop-hint">Suelta la imagen para colocarla</div></div>' +
      '<aside class="ie-inspector" id="ie-inspector"></aside>' +
      '<input type="file" id="oled-file" accept="image/*" hidden></div>';
    const canvas = $('oled-canvas');
    canvas.addEventListener('pointerdown', onPointerDown);
    canvas.addEventListener('pointermove', onPointerMove);
    canvas.addEventListener('pointerup', (e) => onPointerUp(e));
    canvas.addEventListener('pointercancel', (e) => onPointerUp(e, true));
    canvas.addEventListener('pointerleave', () => showCoords(null));
    canvas.addEventListener('contextmenu', (e) => e.preventDefault());
    $('oled-canvas-wrap').addEventListener('wheel', wheelZoom, { passive: false });
    $('oled-zoom-level').previousElementSibling.disabled = s.zoom <= ZOOM_MIN;
    $('oled-zoom-level').nextElementSibling.disabled = s.zoom >= ZOOM_MAX;
    renderCaption();
    renderPalette();
    renderInspector();
    redraw();
  }

  function renderHead() {
    const head = $('ie-head');
    if (head) head.innerHTML = headMarkup();
  }

  function renderCaption() {
    const el = $('ie-caption');
    if (el) el.innerHTML = s.source ? LAYER_CAPTION : CAPTIONS[s.tool];
  }

  function renderPalette() {
    const el = $('ie-palette');
    if (el) el.innerHTML = paletteMarkup();
    updateUndoButtons();
  }

  function renderInspector() {
    const el = $('ie-inspector');
    if (!el) return;
    const focus = doc().activeElement;
    const act = el.contains(focus) ? focus.getAttribute('data-act') : null;
    const selection = act && typeof focus.selectionStart === 'number' ? [focus.selectionStart, focus.selectionEnd] : null;
    el.innerHTML = inspectorMarkup();
    for (const input of el.querySelectorAll('input[type="range"]')) kit.pintarDeslizador?.(input);
    if (act) {
      const again = el.querySelector(`[data-act="${act}"]`);
      if (again) {
        again.focus();
        if (selection) try { again.setSelectionRange(...selection); } catch { /* not a text field */ }
      }
    }
    drawPreview();
  }

  function renderLibrary() {
    renderInspector();
  }

  function renderLibGrid() {
    const grid = $('oled-lib-grid');
    if (grid) grid.innerHTML = libGridMarkup();
  }

  function renderLayerChange() {
    renderPalette();
    renderCaption();
    renderInspector();
    redraw();
  }

  function updateLayerReadouts() {
    const o = L.outlineOf(s);
    if (!o) return;
    const size = $('xf-size-val');
    const pos = $('xf-pos-val');
    if (size) size.textContent = L.fmtSize(o);
    if (pos) pos.textContent = L.fmtPos(o);
    const slider = $('xf-size');
    if (slider && !sizeDragging) {
      slider.value = String(Math.round(L.layerSizeOf(s)));
      kit.pintarDeslizador?.(slider);
    }
  }

  function shownImage() {
    if (!s.source) {
      s.outline = s.selecting ? L.outlineOf(s) : null;
      return s.buffer;
    }
    const raster = L.rasterOf(s);
    s.outline = L.outlineOf(s, raster);
    return combineBitmaps(s.buffer, raster, s.layerXf.mode);
  }

  // A canvas that can be drawn (pages without canvas drawing get none).
  const drawable = (id) => {
    const c = $(id);
    return c?.getContext?.('2d') ? c : null;
  };

  let lastShown = null;
  function redraw() {
    const canvas = drawable('oled-canvas');
    lastShown = shownImage();
    if (canvas) {
      drawIconPreview(lastShown, canvas, { zoom: s.zoom, grid: true, outline: s.outline });
      canvas.style.cursor = s.source ? 'move' : 'crosshair';
    }
    drawPreview();
    updateUndoButtons();
  }

  function drawPreview() {
    const preview = drawable('oled-preview');
    if (preview) drawIconPreview(lastShown ?? s.buffer, preview, { zoom: 2, grid: false });
  }

  function updateUndoButtons() {
    const undoBtn = root()?.querySelector('#ie-palette [data-act="undo"]');
    const redoBtn = root()?.querySelector('#ie-palette [data-act="redo"]');
    if (undoBtn) undoBtn.disabled = !!s.source || !s.undoStack.length;
    if (redoBtn) redoBtn.disabled = !!s.source || !s.redoStack.length;
  }

  // --- start

  let started = false;
  function init() {
    if (started) return;
    started = true;
    render();
    const el = root();
    el?.addEventListener('click', onClick);
    el?.addEventListener('input', onInput);
    el?.addEventListener('change', onFileChange);
    for (const type of ['dragenter', 'dragover', 'dragleave']) el?.addEventListener(type, onDrag);
    el?.addEventListener('drop', onDrop);
    win()?.addEventListener('keydown', onKeyDown);
    win()?.addEventListener('paste', onPaste);
    client.onDeviceEvent?.('connected', () => {
      Promise.resolve().then(() => icons.loadProfileIcons(s.profile)).catch(() => {});
    });
    let count = store.profiles.length;
    store.subscribe?.(() => {
      if (store.profiles.length === count) return;
      count = store.profiles.length;
      if (s.profile >= count) s.profile = 0;
      Promise.resolve().then(() => icons.loadProfileIcons(s.profile)).catch(() => {});
      render();
    });
  }

  return {
    init,
    openTarget,
    render,
    confirmLeave,
    deviceChanged,
    get dirty() {
      return isDirty();
    },
    // for the page's tests and the profile editor
    state: s,
    slotOf,
    shownImage: () => lastShown ?? s.buffer,
  };
}
