// The device's ten key screens on canvases, exactly as the device shows them, animations included.
//
// A device that streams its screens sends each screen's picture ("EV:SCR:{n}:{hex}") and then a "go" line
// ("EV:SCR:GO:{kind}:{speed}:{pick}") that starts the transition the device itself plays: the mirror is then
// "live". Otherwise the interface draws the pictures itself (the fallback) and picks the transition from what
// changed. The editor's preview (super layer, variants) takes over even a live mirror for a while.
//
// Pictures are 72 × 40 one-bit images in 360 bytes: pixel (x, y) in byte (y >> 3) * 72 + x, bit y & 7.

import { hasFeature } from './features.js';
import { readHexInto } from './hex.js';

import { SCREEN_WIDTH as W, SCREEN_HEIGHT as H, SCREEN_BYTES as BYTES } from './key-screen-size.js';

export const SCREENS = 10;

export const ScreenTransition = Object.freeze({
  CUT: 0, CROSSFADE: 1, PAGE_NEXT: 2, PAGE_PREV: 3, MENU_OPEN: 4, MENU_CLOSE: 5, PUSH: 6, POP: 7, PROFILE: 8, PICK: 9,
});
const T = ScreenTransition;

// Where each screen sits on the device: column and row.
export const SCREEN_COL = Object.freeze([0, 1, 2, 0, 1, 2, 0, 1, 2, 1]);
export const SCREEN_ROW = Object.freeze([0, 0, 0, 1, 1, 1, 2, 2, 2, 3]);
const PITCH = 142;
const CAROUSEL = 3 * PITCH;

export const SPRINGS = Object.freeze({
  standard: Object.freeze({ stiffness: 341.51, damping: 36.96 }),
  carousel: Object.freeze({ stiffness: 374.45, damping: 42.572 }),
  push: Object.freeze({ stiffness: 135.39, damping: 23.271 }),
});

const CURVES = {
  easeIn: [0.42, 0, 1, 1],
  easeOut: [0, 0, 0.58, 1],
  easeInOut: [0.42, 0, 0.58, 1],
};

export const TIMINGS = Object.freeze({
  profileOut: { delay: 0, duration: 0.4, curve: CURVES.easeIn },
  profileIn: { delay: 0.1, duration: 0.3, curve: CURVES.easeIn },
  crossfade: { delay: 0, duration: 0.2, curve: CURVES.easeOut },
  menuOut: { delay: 0, duration: 0.25, curve: CURVES.easeIn },
  menuIn: { delay: 0.2, duration: 0.2, curve: CURVES.easeOut },
  pickGather: { delay: 0, duration: 0.28, curve: CURVES.easeIn },
});

export const DITHER = Object.freeze([
  Object.freeze([0, 8, 2, 10]),
  Object.freeze([12, 4, 14, 6]),
  Object.freeze([3, 11, 1, 9]),
  Object.freeze([15, 7, 13, 5]),
]);

// --- building blocks

// What is left of a unit displacement of a unit-mass spring after t seconds.
export function springRemainder(spring, t) {
  if (t <= 0) return 1;
  const w = Math.sqrt(spring.stiffness);
  const z = spring.damping / (2 * Math.sqrt(spring.stiffness));
  if (z < 0.999) {
    const wd = w * Math.sqrt(1 - z * z);
    return Math.exp(-z * w * t) * (Math.cos(wd * t) + ((z * w) / wd) * Math.sin(wd * t));
  }
  if (z < 1.001) return Math.exp(-w * t) * (1 + w * t);
  const a = Math.sqrt(z * z - 1);
  const p = -w * (z - a);
  const q = -w * (z + a);
  return (q * Math.exp(p * t) - p * Math.exp(q * t)) / (q - p);
}

export const springProgress = (spring, t) => 1 - springRemainder(spring, t);

// Time until a spring moving `distance` pixels stays within half a pixel of its target.
export function settleTime(spring, distance) {
  const threshold = 0.5 / Math.max(distance, 1);
  let t = 0;
  while (t < 2 && Math.abs(springRemainder(spring, t)) > threshold) t += 0.005;
  return t;
}

export function curveValue([x1, y1, x2, y2], a) {
  const bez = (m, p1, p2) => 3 * (1 - m) * (1 - m) * m * p1 + 3 * (1 - m) * m * m * p2 + m * m * m;
  let lo = 0;
  let hi = 1;
  let m = 0.5;
  for (let i = 0; i < 14; i++) {
    m = (lo + hi) / 2;
    if (bez(m, x1, x2) < a) lo = m;
    else hi = m;
  }
  return bez(m, y1, y2);
}

export function timingProgress(timing, t) {
  const f = (t - timing.delay) / timing.duration;
  if (f <= 0) return 0;
  if (f >= 1) return 1;
  return curveValue(timing.curve, f);
}

export function ditherLevel(p) {
  if (p <= 0) return 0;
  if (p >= 1) return 16;
  return Math.trunc(16 * p + 0.5);
}

export function centreDistance(screen) {
  return Math.max(Math.abs(SCREEN_COL[screen] - 1), Math.abs(SCREEN_ROW[screen] - 1));
}

// Delay of a screen in seconds: two frames for the first step away from the centre, one for each further.
export function stagger(screen) {
  const d = centreDistance(screen);
  return (d === 0 ? 0 : d + 1) / 60;
}

export const roundHalfAway = (v) => Math.sign(v) * Math.floor(Math.abs(v) + 0.5);

const getBit = (pic, x, y) => (pic[(y >> 3) * W + x] >> (y & 7)) & 1;
function setBit(pic, x, y, on) {
  const i = (y >> 3) * W + x;
  if (on) pic[i] |= 1 << (y & 7);
  else pic[i] &= ~(1 << (y & 7));
}

const colMap = new Int16Array(W);
const rowMap = new Int16Array(H);

// Draws a source picture scaled about the screen's centre and shifted by (dx, dy) into out; only pixels whose
// dither value lies in [low, high) unless the range is full; unlit source pixels clear only when opaque.
export function drawScaled(out, src, scale, dx, dy, low, high, opaque) {
  if (low >= high) return;
  for (let x = 0; x < W; x++) colMap[x] = Math.floor((x + 0.5 - 36 - dx) / scale + 36);
  for (let y = 0; y < H; y++) rowMap[y] = Math.floor((y + 0.5 - 20 - dy) / scale + 20);
  const full = low === 0 && high >= 16;
  for (let y = 0; y < H; y++) {
    const sy = rowMap[y];
    if (sy < 0 || sy >= H) continue;
    const drow = DITHER[y & 3];
    for (let x = 0; x < W; x++) {
      const sx = colMap[x];
      if (sx < 0 || sx >= W) continue;
      if (!full) {
        const d = drow[x & 3];
        if (d < low || d >= high) continue;
      }
      if (getBit(src, sx, sy)) setBit(out, x, y, true);
      else if (opaque) setBit(out, x, y, false);
    }
  }
}

function drawAt(out, screen, src, wx, wy, scale, opaque) {
  const dx = wx - PITCH * SCREEN_COL[screen];
  const dy = wy - PITCH * SCREEN_ROW[screen];
  if (Math.abs(dx) >= (W * scale + W) / 2 || Math.abs(dy) >= (H * scale + H) / 2) return;
  drawScaled(out, src, scale, dx, dy, 0, 16, opaque);
}

function divider(out, x) {
  if (x < 1 || x >= W - 1) return;
  for (let y = 0; y < H; y++) setBit(out, x, y, true);
}

const screenAt = (col, row) => {
  for (let i = 0; i < SCREENS; i++) if (SCREEN_COL[i] === col && SCREEN_ROW[i] === row) return i;
  return -1;
};

const equalPictures = (a, b) => {
  for (let i = 0; i < BYTES; i++) if (a[i] !== b[i]) return false;
  return true;
};

// --- durations

const MENU_DISTANCE = (Math.max(1 - 0.03, 1.6 - 1) * W) / 2;
const PROFILE_DISTANCE = ((1 - 0.6) * W) / 2;
const NATURAL = (() => {
  const page = settleTime(SPRINGS.carousel, CAROUSEL);
  const menu = Math.max(0.25, 0.2 + settleTime(SPRINGS.standard, MENU_DISTANCE), 0.4);
  const push = settleTime(SPRINGS.push, W);
  const profile = Math.max(0.4, Math.max(settleTime(SPRINGS.standard, PROFILE_DISTANCE), 0.4) + stagger(9));
  const pick = 0.28 + settleTime(SPRINGS.standard, Math.hypot(PITCH, CAROUSEL));
  const crossfade = TIMINGS.crossfade.delay + TIMINGS.crossfade.duration;
  return {
    [T.CUT]: 0, [T.CROSSFADE]: crossfade, [T.PAGE_NEXT]: page, [T.PAGE_PREV]: page, [T.MENU_OPEN]: menu,
    [T.MENU_CLOSE]: menu, [T.PUSH]: push, [T.POP]: push, [T.PROFILE]: profile, [T.PICK]: pick,
  };
})();

export function transitionDuration(kind, speed = 1) {
  const natural = Object.hasOwn(NATURAL, kind) ? NATURAL[kind] : 0;
  return natural / speed;
}

// No transition lasts longer than this, whatever pace it is asked for; none runs faster than a thousandfold.
export const LONGEST_TRANSITION_S = 3;
const FASTEST_SPEED = 1000;

// The pace a transition of `kind` is played at: non-positive or unreadable speeds play at 1, the rest are held
// between the pace that makes it last LONGEST_TRANSITION_S and FASTEST_SPEED.
export function boundedSpeed(kind, speed) {
  if (!(speed > 0)) return 1;
  const natural = Object.hasOwn(NATURAL, kind) ? NATURAL[kind] : 0;
  return Math.min(FASTEST_SPEED, Math.max(speed, natural / LONGEST_TRANSITION_S));
}

// --- the compositor

// Writes screen i's picture at `elapsed` seconds of a transition from the `from` pictures to the `to` pictures.
export function composeScreen(kind, elapsed, i, from, to, out, speed = 1, pick = 4) {
  const F = from[i];
  const Tp = to[i];
  if (kind === T.CUT || !Object.hasOwn(NATURAL, kind) || elapsed >= transitionDuration(kind, speed)) {
    out.set(Tp);
    return out;
  }
  out.fill(0);
  if (kind !== T.PAGE_NEXT && kind !== T.PAGE_PREV && kind !== T.PICK && equalPictures(F, Tp)) {
    out.set(Tp);
    return out;
  }
  const u = elapsed * speed;
  switch (kind) {
    case T.CROSSFADE: {
      const l = ditherLevel(timingProgress(TIMINGS.crossfade, u));
      drawScaled(out, F, 1, 0, 0, l, 16, false);
      drawScaled(out, Tp, 1, 0, 0, 0, l, false);
      break;
    }
    case T.PAGE_NEXT:
    case T.PAGE_PREV: {
      let offset = springProgress(SPRINGS.carousel, u) * CAROUSEL;
      if (kind === T.PAGE_PREV) offset = -offset;
      offset = roundHalfAway(offset);
      const row = SCREEN_ROW[i];
      for (let n = 0; n < W; n++) {
        let w = PITCH * SCREEN_COL[i] + n + offset;
        let pics = from;
        if (w >= CAROUSEL) {
          w -= CAROUSEL;
          pics = to;
        } else if (w < 0) {
          w += CAROUSEL;
          pics = to;
        }
        const col = w % PITCH;
        const s = screenAt(Math.floor(w / PITCH), row);
        if (col >= W || s < 0) continue;
        const src = pics[s];
        for (let y = 0; y < H; y++) if (getBit(src, col, y)) setBit(out, n, y, true);
      }
      break;
    }
    case T.MENU_OPEN:
    case T.MENU_CLOSE: {
      const open = kind === T.MENU_OPEN;
      const oldTarget = open ? 1.6 : 0.03;
      const newStart = open ? 0.03 : 1.6;
      const g = springProgress(SPRINGS.standard, u);
      const w = springProgress(SPRINGS.standard, u - 0.2);
      const a = ditherLevel(1 - timingProgress(TIMINGS.menuOut, u));
      const b = ditherLevel(timingProgress(TIMINGS.menuIn, u));
      drawScaled(out, F, 1 + (oldTarget - 1) * g, 0, 0, 16 - a, 16, false);
      drawScaled(out, Tp, newStart + (1 - newStart) * w, 0, 0, 0, b, false);
      break;
    }
    case T.PUSH: {
      const f = springProgress(SPRINGS.push, u);
      const x = W * (1 - f);
      drawScaled(out, F, 1, -W * 0.3 * f, 0, 0, ditherLevel(1 - 0.5 * f), false);
      drawScaled(out, Tp, 1, x, 0, 0, 16, true);
      divider(out, roundHalfAway(x) - 1);
      break;
    }
    case T.POP: {
      const f = springProgress(SPRINGS.push, u);
      const x = W * f;
      drawScaled(out, Tp, 1, -W * 0.3 * (1 - f), 0, 0, ditherLevel(0.5 + 0.5 * f), false);
      drawScaled(out, F, 1, x, 0, 0, 16, true);
      divider(out, roundHalfAway(x) - 1);
      break;
    }
    case T.PROFILE: {
      const s = u - stagger(i);
      const y = springProgress(SPRINGS.standard, s);
      const p = timingProgress(TIMINGS.profileOut, u);
      const a = ditherLevel(1 - p);
      const b = ditherLevel(timingProgress(TIMINGS.profileIn, s));
      drawScaled(out, F, 1 - 0.1 * p, 0, 0, 16 - a, 16, false);
      if (s > 0) drawScaled(out, Tp, 0.6 + 0.4 * y, 0, 0, 0, b, false);
      break;
    }
    case T.PICK: {
      const k = Number.isInteger(pick) && pick >= 0 && pick <= 9 ? pick : 4;
      const ox = (j) => PITCH * SCREEN_COL[j];
      const oy = (j) => PITCH * SCREEN_ROW[j];
      if (Math.fround(u) < Math.fround(0.28)) {
        const e = timingProgress(TIMINGS.pickGather, u);
        for (let j = 0; j < SCREENS; j++) {
          if (j === k) continue;
          drawAt(out, i, from[j], ox(j) + (ox(k) - ox(j)) * e, oy(j) + (oy(k) - oy(j)) * e, 1 + (0.15 - 1) * e, false);
        }
        drawAt(out, i, from[k], ox(k), oy(k), 1 + 0.12 * e, true);
      }
      const w = springProgress(SPRINGS.standard, u - 0.28);
      for (let j = 0; j < SCREENS; j++) {
        drawAt(out, i, to[j], ox(k) + (ox(j) - ox(k)) * w, oy(k) + (oy(j) - oy(k)) * w, 0.2 + 0.8 * w, false);
      }
      break;
    }
    default:
      out.set(Tp);
  }
  return out;
}

// --- engines

const QUICK_SPEED = transitionDuration(T.MENU_OPEN) / 0.15;
const PRESS_SETTLE_X = 0.002;
const PRESS_SETTLE_V = 0.02;

let pixelColour = { r: 214, g: 246, b: 255 };
const engines = new Set();

export function setPixelColor(text) {
  const m = /^\s*#?([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})\s*$/.exec(String(text ?? ''));
  if (!m) return;
  pixelColour = { r: Number.parseInt(m[1], 16), g: Number.parseInt(m[2], 16), b: Number.parseInt(m[3], 16) };
  for (const engine of engines) engine.repintar();
}

export const pixelColor = () => ({ ...pixelColour });

const blankSet = () => Array.from({ length: SCREENS }, () => new Uint8Array(BYTES));

function numberField(text) {
  if (text === undefined) return Number.NaN;
  return Number(text);
}

// options: now() in ms, raf(callback) → handle, caf(handle), ResizeObserver, devicePixelRatio().
export function crearEspejo(options = {}) {
  const now = options.now ?? (() => globalThis.performance?.now?.() ?? Date.now());
  const raf = options.raf ?? ((cb) => globalThis.requestAnimationFrame?.(cb) ?? setTimeout(() => cb(now()), 16));
  const Observer = options.ResizeObserver ?? globalThis.ResizeObserver;
  const dpr = options.devicePixelRatio ?? (() => globalThis.devicePixelRatio || 1);

  const shown = blankSet();
  const from = blankSet();
  const to = blankSet();
  const streamed = blankSet();
  const lastLive = blankSet();
  const scratch = new Uint8Array(BYTES);
  const scratch2 = new Uint8Array(BYTES);
  const transition = { kind: T.CUT, pick: 4, speed: 1, start: 0, running: false };
  let inverted = 0;
  let displayOn = true;
  let live = false;
  let previewing = false;
  let previewSuper = false;
  let context = null;
  let quickClose = false;
  const press = Array.from({ length: SCREENS }, () => ({ x: 0, v: 0 }));
  let canvases = [];
  let observer = null;
  const liveListeners = new Set();
  let frameHandle = null;
  let lastFrame = null;
  let released = false;

  const setLive = (value) => {
    if (live === value) return;
    live = value;
    for (const listener of [...liveListeners]) listener(live);
  };

  function paint(i) {
    const canvas = canvases[i];
    if (!canvas) return;
    const ctx = canvas.getContext?.('2d');
    if (!ctx) return;
    const cw = canvas.width;
    const ch = canvas.height;
    ctx.clearRect(0, 0, cw, ch);
    ctx.fillStyle = `rgb(${pixelColour.r}, ${pixelColour.g}, ${pixelColour.b})`;
    const on = displayOn || previewing;
    if (!on) return;
    const invert = displayOn && !previewing && ((inverted >> i) & 1) === 1;
    const pic = shown[i];
    const sx = cw / W;
    const sy = ch / H;
    for (let y = 0; y < H; y++) {
      const top = Math.round(y * sy);
      const height = Math.max(1, Math.round((y + 1) * sy) - top);
      let x0 = -1;
      for (let x = 0; x <= W; x++) {
        const lit = x < W && (getBit(pic, x, y) === 1) !== invert;
        if (lit && x0 < 0) x0 = x;
        else if (!lit && x0 >= 0) {
          const left = Math.round(x0 * sx);
          ctx.fillRect(left, top, Math.max(1, Math.round(x * sx) - left), height);
          x0 = -1;
        }
      }
    }
  }

  function repintar() {
    for (let i = 0; i < SCREENS; i++) paint(i);
  }

  function requestFrame() {
    if (frameHandle !== null || released) return;
    frameHandle = raf((ts) => {
      frameHandle = null;
      frame(typeof ts === 'number' ? ts : now());
    });
  }

  function frame(t) {
    const dt = lastFrame === null ? 0 : Math.min(0.05, Math.max(0, (t - lastFrame) / 1000));
    lastFrame = t;
    let moving = false;
    const { stiffness, damping } = SPRINGS.standard;
    for (let i = 0; i < SCREENS; i++) {
      const s = press[i];
      const target = ((inverted >> i) & 1) === 1 && !previewing ? 1 : 0;
      let left = dt;
      while (left > 0) {
        const h = Math.min(0.002, left);
        s.v += (-stiffness * (s.x - target) - damping * s.v) * h;
        s.x += s.v * h;
        left -= h;
      }
      if (Math.abs(s.x - target) < PRESS_SETTLE_X && Math.abs(s.v) < PRESS_SETTLE_V) {
        s.x = target;
        s.v = 0;
      } else {
        moving = true;
      }
    }
    const elapsed = (t - transition.start) / 1000;
    for (let i = 0; i < SCREENS; i++) {
      let pic;
      if (transition.running) {
        pic = composeScreen(transition.kind, elapsed, i, from, to, scratch, transition.speed, transition.pick);
      } else {
        scratch.set(to[i]);
        pic = scratch;
      }
      if (press[i].x > 0) {
        scratch2.fill(0);
        drawScaled(scratch2, pic, 1 - 0.12 * press[i].x, 0, 0, 0, 16, false);
        pic = scratch2;
      }
      if (!equalPictures(pic, shown[i])) {
        shown[i].set(pic);
        paint(i);
      }
    }
    if (transition.running && elapsed >= transitionDuration(transition.kind, transition.speed)) transition.running = false;
    if (transition.running || moving) requestFrame();
    else lastFrame = null;
  }

  function startTransition(kind, speed, targets, pick = 4) {
    for (let i = 0; i < SCREENS; i++) {
      from[i].set(shown[i]);
      to[i].set(targets[i]);
    }
    transition.kind = kind;
    transition.pick = pick;
    transition.speed = boundedSpeed(kind, speed);
    transition.start = now();
    transition.running = kind !== T.CUT;
    if (kind === T.CUT) {
      for (let i = 0; i < SCREENS; i++) shown[i].set(to[i]);
      repintar();
    }
    lastFrame = null;
    requestFrame();
  }

  const pictureSet = (pictures) => Array.from({ length: SCREENS }, (_, i) => {
    const pic = new Uint8Array(BYTES);
    const given = pictures?.[i];
    if (given) pic.set(given.subarray ? given.subarray(0, BYTES) : Uint8Array.from(given).subarray(0, BYTES));
    return pic;
  });

  const sameContext = (a, b) => !!a && !!b && a.profile === b.profile && a.page === b.page && a.pages === b.pages &&
    !!a.super === !!b.super;

  function kindBetween(old, next) {
    if (!old) return T.CUT;
    if (old.profile !== next.profile) return T.PROFILE;
    if (old.page !== next.page) {
      const pages = next.pages;
      if (pages > 1 && next.page === (old.page + 1) % pages) return T.PAGE_NEXT;
      if (pages > 1 && old.page === (next.page + 1) % pages) return T.PAGE_PREV;
      return next.page > old.page ? T.PAGE_NEXT : T.PAGE_PREV;
    }
    if (!!old.super !== !!next.super) return next.super ? T.MENU_OPEN : T.MENU_CLOSE;
    return T.CROSSFADE;
  }

  function applyFallback(ctx, pictures, speeds) {
    const targets = pictureSet(pictures);
    const next = { profile: ctx?.profile, page: ctx?.page, pages: ctx?.pages, super: !!ctx?.super };
    const old = context;
    const kind = kindBetween(old, next);
    context = next;
    if (old && sameContext(old, next) && targets.every((pic, i) => equalPictures(pic, to[i]))) return;
    const factor = (name) => {
      const v = Number(speeds?.[name]);
      return Number.isFinite(v) && v !== 0 ? v : 1;
    };
    let speed;
    if (kind === T.PROFILE) speed = factor('profile');
    else if (kind === T.PAGE_NEXT || kind === T.PAGE_PREV) speed = factor('carousel');
    else if (kind === T.MENU_OPEN || kind === T.MENU_CLOSE) speed = factor('menu');
    else speed = factor('fade');
    if (kind === T.MENU_CLOSE && quickClose && !live) speed = QUICK_SPEED;
    quickClose = false;
    startTransition(kind, speed, targets);
  }

  function fallback(ctx, pictures, speeds) {
    if (live && !previewing) return;
    applyFallback(ctx, pictures, speeds);
  }

  function preview(ctx, pictures, speeds) {
    const quick = { ...(speeds ?? {}), menu: QUICK_SPEED };
    if (!previewing) {
      previewing = true;
      if (live) context = { profile: ctx?.profile, page: ctx?.page, pages: ctx?.pages, super: false };
      repintar();
    }
    previewSuper = !!ctx?.super;
    applyFallback(ctx, pictures, quick);
  }

  function endPreview() {
    if (!previewing) return;
    previewing = false;
    if (live) {
      context = null;
      startTransition(previewSuper ? T.MENU_CLOSE : T.CROSSFADE, QUICK_SPEED, lastLive);
    } else {
      quickClose = true;
    }
    repintar();
  }

  function setPressed(screen, pressed) {
    if (live || !(screen >= 0) || screen >= SCREENS) return;
    if (pressed) inverted |= 1 << screen;
    else inverted &= ~(1 << screen);
    paint(screen);
    requestFrame();
  }

  function onTelemetry(line) {
    if (typeof line !== 'string') return;
    if (line.startsWith('EV:SCR:GO:')) {
      const fields = line.slice(10).split(':');
      const kindNum = numberField(fields[0]);
      const speedNum = numberField(fields[1]);
      const pickNum = numberField(fields[2]);
      setLive(true);
      for (let i = 0; i < SCREENS; i++) lastLive[i].set(streamed[i]);
      if (!previewing) {
        const kind = Number.isNaN(kindNum) ? T.CROSSFADE : kindNum;
        const speed = Number.isNaN(speedNum) || speedNum === 0 ? 1 : speedNum / 1000;
        const pick = Number.isNaN(pickNum) ? 4 : pickNum;
        startTransition(kind, speed, streamed, pick);
      }
      return;
    }
    if (line.startsWith('EV:SCR:')) {
      const rest = line.slice(7);
      const sep = rest.indexOf(':');
      if (sep < 0) return;
      const head = rest.slice(0, sep);
      if (!/^\d+$/.test(head)) return;
      const screen = Number(head);
      if (screen < 0 || screen >= SCREENS) return;
      readHexInto(streamed[screen], rest.slice(sep + 1));
      return;
    }
    if (line.startsWith('EV:INV:')) {
      const n = Number(line.slice(7));
      inverted = Number.isNaN(n) ? 0 : n;
      repintar();
      requestFrame();
      return;
    }
    if (line.startsWith('EV:DISP:')) {
      displayOn = line.slice(8) !== '0';
      repintar();
    }
  }

  function resizeCanvas(canvas, entry) {
    let w;
    let h;
    const box = entry?.devicePixelContentBoxSize?.[0];
    if (box) {
      w = box.inlineSize;
      h = box.blockSize;
    } else {
      const rect = entry?.contentRect ?? canvas.getBoundingClientRect?.();
      w = Math.round((rect?.width ?? 0) * dpr());
      h = Math.round((rect?.height ?? 0) * dpr());
    }
    if (w > 0 && h > 0 && (w !== canvas.width || h !== canvas.height)) {
      canvas.width = w;
      canvas.height = h;
      const i = canvases.indexOf(canvas);
      if (i >= 0) paint(i);
    }
  }

  function attach(list) {
    observer?.disconnect();
    observer = null;
    canvases = Array.from({ length: SCREENS }, (_, i) => list?.[i] ?? null);
    if (Observer) {
      observer = new Observer((entries) => {
        for (const entry of entries) resizeCanvas(entry.target, entry);
      });
    }
    for (const canvas of canvases) {
      if (!canvas) continue;
      canvas.width = W;
      canvas.height = H;
      if (observer) {
        try {
          observer.observe(canvas, { box: 'device-pixel-content-box' });
        } catch {
          observer.observe(canvas);
        }
      }
    }
    repintar();
  }

  function reset() {
    setLive(false);
    previewing = false;
    context = null;
    inverted = 0;
    displayOn = true;
    repintar();
    requestFrame();
  }

  function poner(pictures) {
    for (let i = 0; i < SCREENS; i++) {
      const pic = pictures?.[i];
      if (!pic) continue;
      shown[i].set(pic.subarray(0, BYTES));
      to[i].set(shown[i]);
      lastLive[i].set(shown[i]);
    }
    transition.running = false;
    repintar();
  }

  const foto = () => shown.map((pic) => Uint8Array.from(pic));

  function soltar() {
    released = true;
    observer?.disconnect();
    observer = null;
    canvases = [];
    liveListeners.clear();
    engines.delete(engine);
  }

  const engine = {
    isLive: () => live,
    onLiveChange(listener) {
      liveListeners.add(listener);
      return () => liveListeners.delete(listener);
    },
    attach,
    fallback,
    preview,
    endPreview,
    isPreviewing: () => previewing,
    setPressed,
    onTelemetry,
    repintar,
    reset,
    foto,
    poner,
    soltar,
    // For tests and benchmarks: run one frame at time t (ms) without waiting for the display.
    frameAt: (t) => frame(t),
    isAnimating: () => transition.running || press.some((s) => s.x !== 0 && s.x !== 1),
    transitionState: () => ({ ...transition }),
    invertedMask: () => inverted,
    displayIsOn: () => displayOn,
  };
  engines.add(engine);
  return engine;
}

// --- the engine of the live device drawing

// Feeds an engine with the active device's lines and asks a capable device to stream its screens.
export function feedMirror(engine, client) {
  client.onDeviceEvent('telemetry', (line) => engine.onTelemetry(line));
  client.onDeviceEvent('connected', (info) => {
    if (hasFeature(info, 'mirror')) Promise.resolve().then(() => client.startMirror()).catch(() => {});
  });
  client.onDeviceEvent('disconnected', () => engine.reset());
}

// A device whose state went back to its factory one (a factory reset) has stopped streaming its screens with the
// rest of what the host had asked of it: the engine no longer holds its last streamed pictures as live, so the
// interface draws its own from what it reads of the device, and a capable device is asked to stream again (what it
// shows now comes with the answer). A failure of that request is the caller's.
export async function streamAgain(engine, client, info) {
  if (engine.isLive()) engine.reset();
  if (hasFeature(info, 'mirror')) await client.startMirror();
}
