// A small spring animator for element transforms, opacity and blur: every movement can be interrupted and
// retargeted smoothly. All animated elements are integrated in one animation-frame callback.

export const SPRING_PRESETS = Object.freeze({
  recolocar: Object.freeze({ period: 0.5, ratio: 0.86 }),
  llegar: Object.freeze({ period: 0.55, ratio: 0.78 }),
  salir: Object.freeze({ period: 0.42, ratio: 1 }),
  camara: Object.freeze({ period: 0.6, ratio: 0.9 }),
  reducido: Object.freeze({ period: 0.16, ratio: 1 }),
});

export function springConstants(preset) {
  const w = (2 * Math.PI) / Math.max(preset.period, 0.01);
  return { stiffness: w * w, damping: 2 * preset.ratio * w };
}

const REST = Object.freeze({ tx: 0, ty: 0, s: 1, o: 1, blur: 0 });
const PROPS = Object.keys(REST);
const MAX_STEP = 0.1;
const SUB_STEP = 1 / 240;
const MAX_FRAME = 0.05;

// One spring property stepped over dt seconds.
export function stepSpring(p, dt) {
  const { stiffness, damping } = springConstants(p.preset);
  let left = Math.min(dt, MAX_STEP);
  while (left > 1e-12) {
    const h = Math.min(SUB_STEP, left);
    p.velocity += (-stiffness * (p.value - p.target) - damping * p.velocity) * h;
    p.value += p.velocity * h;
    left -= h;
  }
  const scale = Math.max(1, Math.abs(p.target));
  if (Math.abs(p.value - p.target) < 0.001 * scale && Math.abs(p.velocity) < 0.01 * scale) {
    p.value = p.target;
    p.velocity = 0;
    return true;
  }
  return false;
}

// options: now() ms, raf, reducedMotion() → boolean.
export function createAnimator(options = {}) {
  const now = options.now ?? (() => globalThis.performance?.now?.() ?? Date.now());
  const raf = options.raf ?? ((cb) => (globalThis.requestAnimationFrame ?? ((f) => setTimeout(() => f(now()), 16)))(cb));
  const reducedMotion = options.reducedMotion ?? (() => !!globalThis.matchMedia?.('(prefers-reduced-motion: reduce)')?.matches);
  const records = new Map();
  let pending = null;
  let last = null;

  function recordOf(el, origin) {
    let r = records.get(el);
    if (!r) {
      r = { props: {}, origin: '0 0', waiters: [] };
      for (const k of PROPS) r.props[k] = { value: REST[k], velocity: 0, target: REST[k], preset: SPRING_PRESETS.recolocar, start: 0 };
      records.set(el, r);
    }
    if (origin) r.origin = origin;
    return r;
  }

  function write(el, r, reduced) {
    const v = (k) => r.props[k].value;
    const tx = v('tx');
    const ty = v('ty');
    const s = v('s');
    if (tx !== 0 || ty !== 0 || s !== 1) {
      el.style.transformOrigin = r.origin;
      el.style.transform = `translate(${tx.toFixed(2)}px, ${ty.toFixed(2)}px) scale(${s.toFixed(4)})`;
    } else {
      el.style.transform = '';
    }
    const o = v('o');
    el.style.opacity = o !== 1 ? Math.min(1, Math.max(0, o)).toFixed(3) : '';
    const blur = v('blur');
    el.style.filter = blur > 0.05 && !reduced ? `blur(${blur.toFixed(2)}px)` : '';
  }

  function request() {
    if (pending !== null) return;
    pending = raf((ts) => {
      pending = null;
      frame(typeof ts === 'number' ? ts : now());
    });
  }

  function frame(t) {
    const dt = last === null ? 1 / 60 : Math.min(MAX_FRAME, Math.max(0, (t - last) / 1000));
    last = t;
    const reduced = reducedMotion();
    let moving = false;
    for (const [el, r] of [...records]) {
      let settled = true;
      for (const k of PROPS) {
        const p = r.props[k];
        if (p.start > t) {
          settled = false;
          continue;
        }
        if (p.value === p.target && p.velocity === 0) continue;
        if (!stepSpring(p, dt)) settled = false;
      }
      write(el, r, reduced);
      if (settled) {
        const waiters = r.waiters.splice(0);
        for (const resolve of waiters) resolve();
        const atRest = PROPS.every((k) => r.props[k].value === REST[k]);
        if (!el.isConnected || atRest) records.delete(el);
      } else {
        moving = true;
      }
    }
    if (moving) request();
    else last = null;
  }

  function springTo(el, targets, { preset = SPRING_PRESETS.recolocar, delay = 0, origin } = {}) {
    const r = recordOf(el, origin);
    const use = reducedMotion() ? SPRING_PRESETS.reducido : preset;
    const start = now() + delay;
    for (const [k, target] of Object.entries(targets ?? {})) {
      if (!Object.hasOwn(REST, k)) continue;
      const p = r.props[k];
      p.target = Number(target);
      p.preset = use;
      p.start = start;
    }
    const done = new Promise((resolve) => r.waiters.push(resolve));
    request();
    return done;
  }

  function springSet(el, values, { origin, keepVelocity = false } = {}) {
    const r = recordOf(el, origin);
    for (const [k, value] of Object.entries(values ?? {})) {
      if (!Object.hasOwn(REST, k)) continue;
      const p = r.props[k];
      p.value = Number(value);
      p.target = Number(value);
      if (!keepVelocity) p.velocity = 0;
    }
    write(el, r, reducedMotion());
    request();
  }

  function springValue(el, prop) {
    const r = records.get(el);
    return r ? r.props[prop]?.value ?? REST[prop] : REST[prop];
  }

  return {
    springTo,
    springSet,
    springValue,
    isAnimated: (el) => records.has(el),
    frameAt: (t) => frame(t),
    velocityOf: (el, prop) => records.get(el)?.props[prop]?.velocity ?? 0,
  };
}

