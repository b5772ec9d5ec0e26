// What the macro screens compute on a list of steps: the press-and-release form the editor works on, the
// duration estimate and its text, the warnings about unbalanced presses and repetitions, the indentation of
// repetitions, the sequence rows of a key's sequence, which macros may be called from a macro, and the
// editor's undo history. Pure functions: no DOM, no model.
import { describeKey } from '../keycodes.js';

export const HISTORY_LIMIT = 100;
export const DEFAULT_GAP_MS = 20;

const FLOW_TYPES = new Set(['key_down', 'key_up', 'mouse_down', 'mouse_up', 'loop_start', 'loop_end', 'call']);
const MOD_BITS = [1, 2, 4, 8, 16, 32, 64, 128];

const num = (v, dflt) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : dflt;
};

export const clone = (v) => JSON.parse(JSON.stringify(v ?? null));

export function hasFlowSteps(steps) {
  return (steps ?? []).some((s) => FLOW_TYPES.has(s?.type));
}

// The presses and releases of one chord: modifier presses in bit order, the key pressed and released, the
// modifier releases in reverse order. part: "both", "down" or "up".
export function chordSteps(modifier, keycode, part = 'both') {
  const mod = Number(modifier) || 0;
  const key = Number(keycode) || 0;
  const bits = MOD_BITS.filter((b) => mod & b);
  const down = bits.map((b) => ({ type: 'key_down', modifier: b, keycode: 0 }));
  const up = [...bits].reverse().map((b) => ({ type: 'key_up', modifier: b, keycode: 0 }));
  if (key) {
    down.push({ type: 'key_down', modifier: 0, keycode: key });
    up.unshift({ type: 'key_up', modifier: 0, keycode: key });
  }
  if (part === 'down') return down;
  if (part === 'up') return up;
  return [...down, ...up];
}

// A chord or click repeated more times than a keyboard macro holds steps (1000) is not laid out round by round: it
// stays one step, as stored, so that a count read from a file or a store (1e12, say) never makes a list of that
// many steps, and is never changed by an edit of the others.
export const MAX_LAID_OUT_REPEATS = 1000;
const repeats = (count) => Math.max(1, Math.round(num(count, 1)) || 1);

function repeated(count, gap, once) {
  const n = repeats(count);
  const ms = Math.round(num(gap, DEFAULT_GAP_MS));
  const out = [];
  for (let i = 0; i < n; i++) {
    if (i > 0 && ms > 0) out.push({ type: 'delay', ms });
    out.push(...once());
  }
  return out;
}

// A deep copy with every "hotkey" and "mouse_click" turned into presses and releases, one round per repetition,
// a delay of the gap between rounds.
export function expandSteps(steps) {
  const out = [];
  for (const step of steps ?? []) {
    if ((step?.type === 'hotkey' || step?.type === 'mouse_click') && repeats(step.count) > MAX_LAID_OUT_REPEATS) {
      out.push(clone(step));
    } else if (step?.type === 'hotkey') {
      out.push(...repeated(step.count, step.gap, () => chordSteps(step.modifier, step.keycode)));
    } else if (step?.type === 'mouse_click') {
      const button = step.button ?? 'left';
      out.push(...repeated(step.count, step.gap, () => [{ type: 'mouse_down', button }, { type: 'mouse_up', button }]));
    } else {
      out.push(clone(step));
    }
  }
  return out;
}

// The steps to store for an edited list that was opened from `original`: each original step whose
// press-and-release form still stands whole and in place at the start or at the end of the edited list is kept
// as it was (a chord stays one chord, a repeated click one step); only the edited stretch between them is stored
// as the editor holds it. Unchanged, the macro is its original steps; whatever the edit, expanding the result
// gives the edited list back.
export function keptSteps(original, edited) {
  const orig = original ?? [];
  const list = (edited ?? []).map((x) => JSON.stringify(x ?? null));
  const parts = orig.map((step) => expandSteps([step]).map((x) => JSON.stringify(x ?? null)));
  const fits = (part, at) => at >= 0 && at + part.length <= list.length && part.every((t, k) => list[at + k] === t);
  let head = 0;
  let from = 0;
  while (head < orig.length && fits(parts[head], from)) from += parts[head++].length;
  let tail = orig.length;
  let to = list.length;
  while (tail > head && to - parts[tail - 1].length >= from && fits(parts[tail - 1], to - parts[tail - 1].length)) {
    to -= parts[--tail].length;
  }
  return [
    ...clone(orig.slice(0, head)),
    ...(edited ?? []).slice(from, to).map(clone),
    ...clone(orig.slice(tail)),
  ];
}

// {ms, endless}: the delays added up, a closed repetition's body times its count, one left open counted once;
// a repetition of count 0 repeats without end and its body adds nothing.
export function stepsDuration(steps) {
  const stack = [{ sum: 0, count: 1 }];
  let endless = false;
  for (const s of steps ?? []) {
    const top = stack[stack.length - 1];
    if (s?.type === 'delay') top.sum += Math.max(0, num(s.ms, 0));
    else if (s?.type === 'loop_start') stack.push({ sum: 0, count: Math.max(0, Math.round(num(s.count ?? 1, 1))) });
    else if (s?.type === 'loop_end' && stack.length > 1) {
      const body = stack.pop();
      if (body.count === 0) endless = true;
      else stack[stack.length - 1].sum += body.sum * body.count;
    }
  }
  while (stack.length > 1) {
    const body = stack.pop();
    stack[stack.length - 1].sum += body.sum;
  }
  return { ms: Math.round(stack[0].sum), endless };
}

export function formatDuration(ms) {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${(ms / 1000).toFixed(2).replace('.', ',')} s`;
}

export function durationText(duration) {
  const time = `≈ ${formatDuration(duration.ms)}`;
  return duration.endless ? `${time} por vuelta · ∞` : time;
}

export const countText = (n) => (n === 1 ? '1 paso' : `${n} pasos`);

const pressOf = (s) => {
  if (s?.type === 'key_down' || s?.type === 'key_up') return `k${Number(s.modifier) || 0}:${Number(s.keycode) || 0}`;
  if (s?.type === 'mouse_down' || s?.type === 'mouse_up') return `m${s.button ?? 'left'}`;
  return null;
};

// The warnings under the step list, all that apply.
export function stepWarnings(steps) {
  const open = [];
  let stray = 0;
  let depth = 0;
  let badLoop = false;
  for (const s of steps ?? []) {
    const id = pressOf(s);
    if (s?.type === 'key_down' || s?.type === 'mouse_down') open.push({ id, step: s });
    else if (s?.type === 'key_up' || s?.type === 'mouse_up') {
      const i = open.findIndex((o) => o.id === id);
      if (i >= 0) open.splice(i, 1);
      else stray += 1;
    } else if (s?.type === 'loop_start') depth += 1;
    else if (s?.type === 'loop_end') {
      if (depth === 0) badLoop = true;
      else depth -= 1;
    }
  }
  if (depth > 0) badLoop = true;
  const out = [];
  if (open.length) {
    const names = [...new Set(open.map((o) => (o.step.type === 'mouse_down' ? 'Un botón' : describeKey(o.step.modifier, o.step.keycode))))];
    out.push(`${names.join(', ')} queda pulsado al final. El teclado lo soltará al acabar.`);
  }
  if (stray === 1) out.push('Hay un «soltar» de algo que no estaba pulsado; se ignorará.');
  else if (stray > 1) out.push(`Hay ${stray} «soltar» de cosas que no estaban pulsadas; se ignorarán.`);
  if (badLoop) out.push('Hay una repetición mal cerrada.');
  return out;
}

// The indentation of each row: one level per repetition open around it (a repetition's start and end rows sit
// at the level outside it).
export function indentLevels(steps) {
  let depth = 0;
  return (steps ?? []).map((s) => {
    if (s?.type === 'loop_end') depth = Math.max(0, depth - 1);
    const level = depth;
    if (s?.type === 'loop_start') depth += 1;
    return level;
  });
}

// The rows of a key's sequence: each non-delay step with the delays after it: {index, step, delay (index of
// the first delay after it, or null), extra (milliseconds of the further delays), wait (all of them)}.
export function stepRows(steps) {
  const rows = [];
  (steps ?? []).forEach((step, index) => {
    if (step?.type !== 'delay') {
      rows.push({ index, step, delay: null, extra: 0 });
      return;
    }
    const last = rows[rows.length - 1];
    if (!last) return;
    if (last.delay == null) last.delay = index;
    else last.extra += num(step.ms, 0);
  });
  for (const r of rows) r.wait = (r.delay != null ? num(steps[r.delay].ms, 0) : 0) + r.extra;
  return rows;
}

const callTargets = (entry) => (entry?.actions ?? [])
  .filter((s) => s?.type === 'call' && Number.isInteger(s.macro)).map((s) => s.macro);

// Whether the macro `from` runs `target`, directly or through other calls (each macro visited once, without
// recursion: a chain as long as the list never takes the stack).
export function callsMacro(list, from, target) {
  const byId = new Map();
  for (const m of list ?? []) if (!byId.has(m?.id)) byId.set(m?.id, m);
  const seen = new Set([from]);
  const todo = [from];
  while (todo.length) {
    for (const t of callTargets(byId.get(todo.pop()))) {
      if (t === target) return true;
      if (!seen.has(t)) {
        seen.add(t);
        todo.push(t);
      }
    }
  }
  return false;
}

// Whether a call of `called` inside macro `self` would make the macro call itself.
export const wouldCallItself = (list, self, called) => called === self || callsMacro(list, called, self);

// The undo history: up to HISTORY_LIMIT states (JSON text), the current one included.
export function createHistory(initial) {
  let states = [JSON.stringify(initial ?? [])];
  let at = 0;
  return {
    push(steps) {
      const text = JSON.stringify(steps ?? []);
      if (text === states[at]) return false;
      states = states.slice(0, at + 1);
      states.push(text);
      if (states.length > HISTORY_LIMIT) states = states.slice(states.length - HISTORY_LIMIT);
      at = states.length - 1;
      return true;
    },
    undo() {
      if (at === 0) return null;
      at -= 1;
      return JSON.parse(states[at]);
    },
    redo() {
      if (at >= states.length - 1) return null;
      at += 1;
      return JSON.parse(states[at]);
    },
    canUndo: () => at > 0,
    canRedo: () => at < states.length - 1,
    size: () => states.length,
  };
}

// Moves the dragged row `from` to `to` (its place in the list without it). When `from` is one of a selection
// of several rows, the whole selection moves as a block, in its order, and stays selected; otherwise the
// single row moves and the selection is cleared. Answers {steps, selection (sorted indices)}.
export function moveSteps(steps, selection, from, to) {
  const chosen = selection?.length > 1 && selection.includes(from) ? [...selection].sort((a, b) => a - b) : [from];
  const moving = new Set(chosen);
  const reduced = steps.map((_, i) => i).filter((i) => i !== from);
  let k = Math.max(0, Math.min(to, reduced.length));
  while (k < reduced.length && moving.has(reduced[k])) k += 1;
  const anchor = k < reduced.length ? steps[reduced[k]] : null;
  const block = chosen.map((i) => steps[i]);
  const rest = steps.filter((_, i) => !moving.has(i));
  const at = anchor === null ? rest.length : rest.indexOf(anchor);
  rest.splice(at, 0, ...block);
  return { steps: rest, selection: chosen.length > 1 ? block.map((_, i) => at + i) : [] };
}
