// The icon editor's layer: a picture, library icon, text or cut-out drawn over the drawing with a transform the
// user moves, resizes and tunes before fixing it. These functions work on the editor's state object (fields
// source, layerXf, layerMoved, dragging, selecting, textDraft, textFont, textBold) and never render; the editor
// redraws after calling them.
import {
  WIDTH, HEIGHT, getPixel, layerInk, layerBox, fitScale, rasterizeLayer, litBounds, textLayer,
} from '../oled-bitmap.js';
import { escapeHtml } from '../kit.js';

export const SIZE_MIN = 2;
export const SIZE_MAX = 120;
export const CORNER_GRAB = 4;
export const FIT_ROUNDS = 6;
export const TEXT_SIZE = 32;
export const THRESHOLD_MIN = 8;
export const THRESHOLD_MAX = 248;

// Text families: the canvas family, its button label, and the installed family drawn when it is missing.
export const TEXT_FONTS = Object.freeze([
  ['Segoe UI', 'Segoe UI', 'DejaVu Sans'],
  ['Segoe UI Black', 'Segoe Black', 'DejaVu Sans'],
  ['Arial', 'Arial', 'DejaVu Sans'],
  ['Arial Black', 'Arial Black', 'DejaVu Sans'],
  ['Impact', 'Impact', 'DejaVu Sans'],
  ['Tahoma', 'Tahoma', 'DejaVu Sans'],
  ['Verdana', 'Verdana', 'DejaVu Sans'],
  ['Consolas', 'Consolas', 'DejaVu Sans Mono'],
  ['Courier New', 'Courier New', 'DejaVu Sans Mono'],
  ['Georgia', 'Georgia', 'DejaVu Serif'],
  ['Times New Roman', 'Times', 'DejaVu Serif'],
].map(([family, label, fallback]) => Object.freeze({ family, label, fallback })));

const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));

// A picture: an image that is neither drawn from SVG nor cut out of the drawing.
export const isPicture = (src) => src?.kind === 'image' && !src.crisp && !src.cut;

export function defaultTransform(src) {
  const scale = fitScale(src);
  const ink = layerInk(src);
  return {
    x: (WIDTH - ink.width * scale) / 2 - ink.x * scale,
    y: (HEIGHT - ink.height * scale) / 2 - ink.y * scale,
    scale,
    threshold: 128,
    blur: isPicture(src) ? 1 : 0,
    dither: false,
    invert: 'none',
    mode: isPicture(src) ? 'replace' : 'merge',
  };
}

export const rasterOf = (s) => rasterizeLayer(s.source, s.layerXf);

// The box of the layer's lit pixels, or its placed ink box when none is lit.
export function litBoxOf(s, raster = rasterOf(s)) {
  return litBounds(raster) ?? layerBox(s.source, s.layerXf);
}

// Two passes: the ink box centred, then the lit pixels centred.
export function centreLayer(s) {
  const { source: src, layerXf: xf } = s;
  const ink = layerInk(src);
  xf.x = Math.round((WIDTH - ink.width * xf.scale) / 2) - ink.x * xf.scale;
  xf.y = Math.round((HEIGHT - ink.height * xf.scale) / 2) - ink.y * xf.scale;
  const lit = litBoxOf(s);
  xf.x += Math.round((WIDTH - lit.width) / 2 - lit.x);
  xf.y += Math.round((HEIGHT - lit.height) / 2 - lit.y);
}

// The largest size that fits the screen less a pixel all round, measured on the lit pixels, centred.
export function fitLayer(s) {
  s.layerMoved = false;
  const xf = s.layerXf;
  xf.scale = fitScale(s.source);
  for (let round = 0; round < FIT_ROUNDS; round++) {
    centreLayer(s);
    const lit = litBoxOf(s);
    const f = Math.min((WIDTH - 2) / lit.width, (HEIGHT - 2) / lit.height);
    if (Math.abs(f - 1) < 0.02) break;
    xf.scale *= clamp(f, 0.5, 2);
  }
  centreLayer(s);
}

// The layer's size: the height of its placed ink box in pixels.
export const layerSizeOf = (s) => layerBox(s.source, s.layerXf).height;

// Resizes to a height in pixels keeping the placed ink box's top-left corner where it is.
export function resizeLayer(s, h) {
  const size = clamp(h, SIZE_MIN, SIZE_MAX);
  const ink = layerInk(s.source);
  const box = layerBox(s.source, s.layerXf);
  const scale = size / Math.max(1, ink.height);
  s.layerXf.scale = scale;
  s.layerXf.x = box.x - ink.x * scale;
  s.layerXf.y = box.y - ink.y * scale;
  s.layerMoved = true;
}

export function nudgeLayer(s, dx, dy) {
  s.layerXf.x += dx;
  s.layerXf.y += dy;
  s.layerMoved = true;
}

// The rectangle drawn around the layer: the selection while selecting, else the lit box (ink box when unlit).
export function outlineOf(s, raster) {
  if (s.selecting) {
    const { x0, y0, x1, y1 } = s.selecting;
    return { x: Math.min(x0, x1), y: Math.min(y0, y1), width: Math.abs(x1 - x0), height: Math.abs(y1 - y0) };
  }
  if (!s.source) return null;
  return litBoxOf(s, raster ?? rasterOf(s));
}

export function onCorner(s, x, y) {
  const o = outlineOf(s);
  return !!o && Math.abs(x - (o.x + o.width)) <= CORNER_GRAB && Math.abs(y - (o.y + o.height)) <= CORNER_GRAB;
}

// A press on the canvas with a layer placed: a resize from the corner, else a move.
export function startDrag(s, x, y) {
  const box = layerBox(s.source, s.layerXf);
  s.dragging = onCorner(s, x, y)
    ? { kind: 'resize', originX: box.x, originY: box.y, startW: box.width, startH: box.height }
    : { kind: 'move', grabX: x - box.x, grabY: y - box.y };
  s.layerMoved = true;
}

export function dragTo(s, x, y) {
  const d = s.dragging;
  if (!d) return;
  if (d.kind === 'resize') {
    const p = Math.max((x - d.originX) / Math.max(d.startW, 0.001), (y - d.originY) / Math.max(d.startH, 0.001));
    resizeLayer(s, d.startH * Math.max(0.05, p));
    return;
  }
  const ink = layerInk(s.source);
  s.layerXf.x = x - d.grabX - ink.x * s.layerXf.scale;
  s.layerXf.y = y - d.grabY - ink.y * s.layerXf.scale;
}

// The selection rectangle widened to whole pixels inside the screen.
export function selectionRect({ x0, y0, x1, y1 }) {
  const left = Math.max(0, Math.floor(Math.min(x0, x1)));
  const top = Math.max(0, Math.floor(Math.min(y0, y1)));
  const right = Math.min(WIDTH, Math.ceil(Math.max(x0, x1)));
  const bottom = Math.min(HEIGHT, Math.ceil(Math.max(y0, y1)));
  return { left, top, right, bottom };
}

// The lit pixels of a rectangle of the drawing as an opaque white picture (a canvas of the rectangle's size),
// or null when the rectangle is empty or holds no lit pixel. The pixels are cleared in the drawing only by
// `cutOut`.
export function selectionPicture(buffer, rect, makeCanvas) {
  const w = rect.right - rect.left;
  const h = rect.bottom - rect.top;
  if (w < 1 || h < 1) return null;
  let lit = 0;
  for (let y = rect.top; y < rect.bottom; y++) for (let x = rect.left; x < rect.right; x++) lit += getPixel(buffer, x, y);
  if (!lit) return null;
  const canvas = makeCanvas(w, h);
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(w, h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (!getPixel(buffer, rect.left + x, rect.top + y)) continue;
      img.data.set([255, 255, 255, 255], (y * w + x) * 4);
    }
  }
  ctx.putImageData(img, 0, 0);
  return canvas;
}

export function cutSource(canvas, rect) {
  return {
    source: {
      kind: 'image', bitmap: canvas, naturalWidth: canvas.width, naturalHeight: canvas.height, crisp: false, cut: true,
      label: 'Selección',
    },
    layerXf: { x: rect.left, y: rect.top, scale: 1, threshold: 128, blur: 0, dither: false, invert: 'none', mode: 'merge' },
  };
}

export function textSource(s) {
  const font = TEXT_FONTS.find((f) => f.family === s.textFont) ?? TEXT_FONTS[0];
  const src = textLayer(s.textDraft, { fontSize: TEXT_SIZE, bold: s.textBold, font: font.family, fallback: font.fallback });
  src.label = 'Texto';
  return src;
}

// --- markup

export const fmtSize = (o) => `${Math.round(o.width)} × ${Math.round(o.height)} px`;
export const fmtPos = (o) => `x ${Math.round(o.x)}   y ${Math.round(o.y)}`;

const seg = (act, value, label, on, title = '') => `<button type="button" class="ie-seg${on ? ' on' : ''}" data-act="${act}"` +
  ` data-v="${value}"${title ? ` title="${title}"` : ''}>${label}</button>`;

export function textFieldsMarkup(s) {
  const fonts = TEXT_FONTS.map((f) => `<button type="button" class="ie-font${f.family === s.textFont ? ' on' : ''}" data-act="text-font"` +
    ` data-font="${escapeHtml(f.family)}" style="font-family:&quot;${escapeHtml(f.family)}&quot;, &quot;${f.fallback}&quot;">${escapeHtml(f.label)}</button>`).join('');
  return `<textarea class="ie-text" data-act="text-draft" rows="2" placeholder="Escribe aquí">${escapeHtml(s.textDraft)}</textarea>` +
    `<div class="ie-fonts">${fonts}</div>` +
    `<div class="ie-segs">${seg('text-bold', '0', 'Normal', !s.textBold)}${seg('text-bold', '1', 'Negrita', s.textBold)}</div>` +
    '<p class="ie-note">El texto aparece en la pantalla mientras escribes. Intro empieza otra línea, hasta cuatro.</p>';
}

export function layerPanelMarkup(s, outline, { arrow }) {
  const src = s.source;
  const xf = s.layerXf;
  const title = src.kind === 'text' ? 'Texto' : escapeHtml(src.label || 'Imagen');
  const size = Math.round(layerSizeOf(s));
  const pad = (v, dx, dy, label, title2, name) => `<button type="button" class="ie-pad-btn" data-act="${v}" data-dx="${dx}" data-dy="${dy}"` +
    ` title="${title2}" aria-label="${label}">${arrow(name)}</button>`;
  const parts = [
    `<div class="ie-layer-head"><h3>${title}</h3><p>Ajusta cómo queda antes de fijarlo en el lienzo</p></div>`,
  ];
  if (src.kind === 'text') parts.push(`<div class="ie-group">${textFieldsMarkup(s)}</div>`);
  parts.push(
    `<div class="ie-group"><div class="ie-row"><span class="ie-label">Tamaño</span><span class="ie-val" id="xf-size-val">${fmtSize(outline)}</span></div>` +
    '<div class="ie-row ie-slider-row"><button type="button" class="ie-step" data-act="size-step" data-d="-1" title="1 px menos">−</button>' +
    `<input type="range" id="xf-size" data-act="xf-size" min="${SIZE_MIN}" max="${SIZE_MAX}" step="1" value="${clamp(size, SIZE_MIN, SIZE_MAX)}" aria-label="Tamaño">` +
    '<button type="button" class="ie-step" data-act="size-step" data-d="1" title="1 px más">+</button></div></div>',
    `<div class="ie-group"><div class="ie-row"><span class="ie-label">Posición</span><span class="ie-val" id="xf-pos-val">${fmtPos(outline)}</span></div>` +
    '<div class="ie-pos"><div class="ie-pad">' +
    `<span></span>${pad('nudge', 0, -1, 'Arriba', 'Arriba (↑)', 'up')}<span></span>` +
    `${pad('nudge', -1, 0, 'Izquierda', 'Izquierda (←)', 'left')}<button type="button" class="ie-pad-btn" data-act="center" title="Centrar" aria-label="Centrar">${arrow('center')}</button>${pad('nudge', 1, 0, 'Derecha', 'Derecha (→)', 'right')}` +
    `<span></span>${pad('nudge', 0, 1, 'Abajo', 'Abajo (↓)', 'down')}<span></span></div>` +
    '<div class="ie-pos-btns"><button type="button" class="ie-btn" data-act="center">Centrar</button>' +
    '<button type="button" class="ie-btn" data-act="fit-layer" title="Lo más grande que cabe, centrado">Encajar</button>' +
    '<p class="ie-note"><kbd>⇧</kbd> + flechas: 5 px</p></div></div></div>',
  );
  if (!src.cut) {
    parts.push(`<div class="ie-group"><div class="ie-row"><span class="ie-label">Grosor del trazo</span></div>` +
      `<input type="range" id="xf-threshold" data-act="xf-threshold" min="${THRESHOLD_MIN}" max="${THRESHOLD_MAX}" step="1" value="${xf.threshold}" aria-label="Umbral de blanco y negro">` +
      '<div class="ie-row ie-ends"><span>Más grueso</span><span>Más fino</span></div></div>');
  }
  if (isPicture(src)) {
    parts.push(`<div class="ie-group"><div class="ie-row"><span class="ie-label">Suavizado</span></div><div class="ie-segs">` +
      [['0', 'No'], ['1', '1'], ['2', '2'], ['3', '3']].map(([v, l]) => seg('xf-blur', v, l, String(xf.blur) === v)).join('') + '</div>' +
      `<label class="ie-switch"><button type="button" role="switch" aria-checked="${xf.dither}" class="ie-toggle${xf.dither ? ' on' : ''}" data-act="xf-dither"></button>` +
      '<span><b>Difuminado</b><small>Simula grises con puntos. Para fotos.</small></span></label></div>');
  }
  parts.push(`<div class="ie-group"><div class="ie-row"><span class="ie-label">Invertir</span></div><div class="ie-segs">` +
    seg('xf-invert', 'none', 'No', xf.invert === 'none') +
    seg('xf-invert', 'colors', 'Trazo', xf.invert === 'colors', 'Voltea el color de lo dibujado y respeta lo transparente') +
    seg('xf-invert', 'box', 'Recuadro', xf.invert === 'box', 'Fondo encendido y contenido apagado, en el recuadro de la capa') + '</div></div>',
  `<div class="ie-group"><div class="ie-row"><span class="ie-label">Al fijar</span></div><div class="ie-segs">` +
    seg('layer-mode', 'merge', 'Sobre lo dibujado', xf.mode === 'merge') + seg('layer-mode', 'replace', 'Sustituir todo', xf.mode !== 'merge') + '</div></div>',
  '<div class="ie-layer-foot"><button type="button" class="ie-btn" data-act="cancel" title="Esc">Cancelar</button>' +
    '<button type="button" class="ie-btn primary" data-act="apply" title="Intro">Fijar</button></div>');
  return parts.join('');
}
