// Reordering a list or a grid of elements by dragging one with the pointer. Only the elements on screen move;
// the caller changes its data in onDrop(from, to) and re-renders.
export const EDGE_ZONE = 48;
export const MAX_AUTOSCROLL = 14;
export const SETTLE_MS = 220;
export const LIFT_SCALE = 1.06;

let sort = null; // the running sort

const winOf = (el) => el?.ownerDocument?.defaultView ?? globalThis.window;

// Decides from a pointer press whether it becomes a drag; then calls start(latest pointer event).
export function pressToDrag(event, { holdMs = 0, threshold = 4, pressEl = null, start } = {}) {
  if (event.button !== 0 || sort) return;
  const win = winOf(event.target);
  const x0 = event.clientX;
  const y0 = event.clientY;
  let latest = event;
  let timer = null;
  const cleanup = () => {
    win.removeEventListener('pointermove', onMove, true);
    win.removeEventListener('pointerup', onEnd, true);
    win.removeEventListener('pointercancel', onEnd, true);
    if (timer !== null) clearTimeout(timer);
    timer = null;
    pressEl?.classList.remove('is-pressing');
  };
  const begin = () => {
    cleanup();
    start?.(latest);
  };
  function onMove(e) {
    latest = e;
    if (Math.hypot(e.clientX - x0, e.clientY - y0) > threshold) {
      if (holdMs > 0) cleanup();
      else begin();
    }
  }
  function onEnd() {
    cleanup();
  }
  win.addEventListener('pointermove', onMove, true);
  win.addEventListener('pointerup', onEnd, true);
  win.addEventListener('pointercancel', onEnd, true);
  if (holdMs > 0) {
    pressEl?.classList.add('is-pressing');
    timer = setTimeout(begin, holdMs);
  }
}

function scrollerOf(container) {
  const doc = container.ownerDocument;
  const win = winOf(container);
  for (let el = container.parentElement; el && el !== doc.body && el !== doc.documentElement; el = el.parentElement) {
    const oy = win.getComputedStyle(el).overflowY;
    if ((oy === 'auto' || oy === 'scroll') && el.scrollHeight > el.clientHeight) return el;
  }
  return null;
}

const centre = (r) => ({ x: r.left + r.width / 2, y: r.top + r.height / 2 });

// The index the dragged item would land on.
export function targetIndex(layout, rects, from, dx, dy) {
  const c = centre(rects[from]);
  if (layout === 'grid') {
    const mx = c.x + dx;
    const my = c.y + dy;
    let best = 0;
    let bestD = Infinity;
    rects.forEach((r, i) => {
      const ci = centre(r);
      const d = (ci.x - mx) ** 2 + (ci.y - my) ** 2;
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    });
    return best;
  }
  const my = c.y + dy;
  let n = 0;
  rects.forEach((r, i) => {
    if (i !== from && centre(r).y < my) n++;
  });
  return n;
}

// Translations of every item for the order with `from` moved to `to`.
export function shifts(layout, rects, from, to, gap = 0) {
  const order = rects.map((_, i) => i).filter((i) => i !== from);
  order.splice(to, 0, from);
  const out = rects.map(() => ({ x: 0, y: 0 }));
  if (layout === 'grid') {
    order.forEach((item, slot) => {
      const a = centre(rects[slot]);
      const b = centre(rects[item]);
      out[item] = { x: a.x - b.x, y: a.y - b.y };
    });
    return out;
  }
  let top = rects[0]?.top ?? 0;
  for (const item of order) {
    out[item] = { x: 0, y: top - rects[item].top };
    top += rects[item].height + gap;
  }
  return out;
}

function clearItem(el) {
  el.style.transform = '';
  el.classList.remove('is-dragging', 'is-shifting', 'is-dropping');
}

function stop(s) {
  const win = s.win;
  if (s.frame !== null) win.cancelAnimationFrame?.(s.frame);
  s.frame = null;
  win.removeEventListener('pointermove', s.onMove, true);
  win.removeEventListener('pointerup', s.onUp, true);
  win.removeEventListener('pointercancel', s.onCancel, true);
  win.removeEventListener('keydown', s.onKey, true);
  s.observer?.disconnect();
}

export function cancelSort() {
  const s = sort;
  if (!s) return;
  sort = null;
  s.cancelled = true;
  stop(s);
  s.container.classList.remove('is-sorting');
  s.doc.body.classList.remove('is-sort-dragging');
  for (const el of s.items) clearItem(el);
  s.onEnd?.();
}

export function isSorting() {
  return sort !== null;
}

export function startSort({ items, fromIndex, event, layout = 'list', container, onDrop, onEnd }) {
  if (sort) cancelSort();
  const list = [...(items ?? [])];
  const dragged = list[fromIndex];
  if (!dragged) return;
  const doc = dragged.ownerDocument;
  const win = winOf(dragged);
  const scroller = scrollerOf(container);
  const rects = list.map((el) => el.getBoundingClientRect());
  const layoutWidth = container.offsetWidth;
  const renderedWidth = container.getBoundingClientRect().width;
  const scale = layoutWidth > 0 && renderedWidth > 0 ? renderedWidth / layoutWidth : 1;
  const gap = layout === 'list' && rects.length >= 2 ? Math.max(0, rects[1].top - rects[0].bottom) : 0;
  const scrollNow = () => (scroller ? scroller.scrollTop : win.scrollY ?? 0);
  const s = {
    items: list, from: fromIndex, to: fromIndex, dragged, layout, container, scroller, rects, gap, scale, onDrop, onEnd,
    startX: event.clientX, startY: event.clientY, x: event.clientX, y: event.clientY, startScroll: scrollNow(), scrollNow, moved: false,
    frame: null, observer: null, doc, win,
  };
  sort = s;
  container.classList.add('is-sorting');
  dragged.classList.add('is-dragging');
  for (const el of list) if (el !== dragged) el.classList.add('is-shifting');
  doc.body.classList.add('is-sort-dragging');

  s.onMove = (e) => {
    e.preventDefault();
    s.x = e.clientX;
    s.y = e.clientY;
    if (s.x !== s.startX || s.y !== s.startY) s.moved = true;
  };
  s.onUp = (e) => {
    e.preventDefault();
    e.stopPropagation();
    drop(s);
  };
  s.onCancel = () => cancelSort();
  s.onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    cancelSort();
  };
  win.addEventListener('pointermove', s.onMove, true);
  win.addEventListener('pointerup', s.onUp, true);
  win.addEventListener('pointercancel', s.onCancel, true);
  win.addEventListener('keydown', s.onKey, true);
  if (win.MutationObserver) {
    s.observer = new win.MutationObserver(() => {
      if (sort === s && !dragged.isConnected) cancelSort();
    });
    s.observer.observe(doc.body, { childList: true, subtree: true });
  }

  const tick = () => {
    if (sort !== s) return;
    const box = scroller ? scroller.getBoundingClientRect() : { top: 0, bottom: win.innerHeight };
    let by = 0;
    if (s.y - box.top < EDGE_ZONE) by = -MAX_AUTOSCROLL * (1 - (s.y - box.top) / EDGE_ZONE);
    else if (box.bottom - s.y < EDGE_ZONE) by = MAX_AUTOSCROLL * (1 - (box.bottom - s.y) / EDGE_ZONE);
    by = Math.max(-MAX_AUTOSCROLL, Math.min(MAX_AUTOSCROLL, by));
    if (by) {
      if (scroller) scroller.scrollTop += by;
      else win.scrollBy?.(0, by);
    }
    const dx = s.x - s.startX;
    const dy = s.y - s.startY + (scrollNow() - s.startScroll);
    dragged.style.transform = `translate(${dx / scale}px, ${dy / scale}px) scale(${LIFT_SCALE})`;
    const to = targetIndex(layout, rects, s.from, dx, dy);
    if (to !== s.to) {
      s.to = to;
      const moves = shifts(layout, rects, s.from, to, gap);
      list.forEach((el, i) => {
        if (el === dragged) return;
        const m = moves[i];
        el.style.transform = m.x || m.y ? `translate(${m.x / scale}px, ${m.y / scale}px)` : '';
      });
    }
    s.frame = win.requestAnimationFrame(tick);
  };
  s.frame = win.requestAnimationFrame(tick);
}

function drop(s) {
  if (sort !== s) return;
  stop(s);
  const { items, dragged, from, to, scale, container, doc, win } = s;
  const final = shifts(s.layout, s.rects, from, to, s.gap)[from];
  dragged.classList.add('is-dropping');
  dragged.style.transform = final.x || final.y ? `translate(${final.x / scale}px, ${final.y / scale}px)` : '';
  // The release of a drag must not click what lies under the pointer; one that moved nothing (the pointer never
  // left where it lifted the item, the page never scrolled) is a click held long, on the item lifted: let by.
  if (s.moved || s.scrollNow() !== s.startScroll) {
    const swallow = (e) => {
      e.preventDefault();
      e.stopPropagation();
      win.removeEventListener('click', swallow, true);
    };
    win.addEventListener('click', swallow, true);
    setTimeout(() => win.removeEventListener('click', swallow, true), 0);
  }
  doc.body.classList.remove('is-sort-dragging');
  setTimeout(() => {
    if (s.cancelled) return;
    if (sort === s) sort = null;
    container.classList.remove('is-sorting');
    if (from !== to) s.onDrop?.(from, to);
    for (const el of items) if (el.isConnected) clearItem(el);
    s.onEnd?.();
  }, SETTLE_MS);
}
