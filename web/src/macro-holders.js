// Everything that runs a macro by its number, and what follows the macro when its number changes. A macro's id
// is held by keys and knobs (of the keyboard's profiles, of the per-application variants), by the recording
// hotkey's target and by other macros' call steps. When a macro of this PC takes another id (the merge with the
// keyboard's store gives it a free one because the store holds another macro at its old one), whatever of this PC
// ran it is re-pointed in the same change, and the notice names it.
//
// What is on the keyboard already (its keys, its archived profiles, the store's own macros) runs the store's
// macro at that id and is left alone: a key of this PC reaches the keyboard only once its store has been read
// (a key bound meanwhile waits here with its macro and is written with the id the macro finally takes), and a new
// macro's id is one no key, knob or slot of the keyboard uses (see `idsKeysUse` in macro-model.js).
//
// The pure helpers are exported for the tests; `createMacroHolders(deps)` binds them to the page. deps: state
// (store: profiles, markEdited), client (setKeymap, setRotary), withPage(profile, page, fn), variants
// (repointMacros(map); isVariantApplied(id), reassertVariantSlot(kind, slot): a variant's value that waited),
// config (get, patch: the recording hotkey's target, "grabadora"."macroAtajo" and "ultima"), waits() (whether a
// macro binding must wait: the keyboard's macro store is not read in this connection), usages(id) (macroUsages of
// the macro model), tell(text) (a notice to the user), log.
import { MOD_MACRO } from './keycodes.js';
import { sortedCopy } from './backup-blob.js';
import { HOTKEY_USE, keySlotName, knobSlotName } from './macro-model.js';
import { getHost } from './host.js';

const KNOB_KEY_TYPE = 2;
// Where the browser edition keeps the bindings waiting for the store, with the keyboard's macro set.
const WAITING_KEY = 'asignacionesEsperando';

const isMacroBinding = (action, knob = false) => Number(action?.modifier) === MOD_MACRO
  && (!knob || Number(action?.type) === KNOB_KEY_TYPE);
const stepsOf = (entry) => (Array.isArray(entry?.actions) ? entry.actions : []);

// The bindings of `holder` (a keys or knobs list: an array or an object by slot) that run a macro `map` moves,
// re-pointed in place; answers the slots changed.
export function repointBindings(holder, map, { knob = false } = {}) {
  const changed = [];
  if (!holder || typeof holder !== 'object') return changed;
  for (const slot of Object.keys(holder)) {
    const action = holder[slot];
    if (!isMacroBinding(action, knob) || !map.has(Number(action.keycode))) continue;
    holder[slot] = { ...action, keycode: map.get(Number(action.keycode)) };
    changed.push(Number(slot));
  }
  return changed;
}

// The list with the call steps of `map`'s old ids re-pointed to the new ones, in every entry but those `fixed`
// holds (the keyboard store's own entries, whose calls run the store's macros); so are a reset key's recording
// ("target") and a recording's reset key ("resetId"). Changed entries are copies.
// Answers {macros, callers: ids of the entries changed}.
export function repointCalls(list, map, fixed = new Set()) {
  const callers = [];
  const moves = (id) => Number.isInteger(id) && map.has(id);
  const macros = (Array.isArray(list) ? list : []).map((m) => {
    if (fixed.has(m) || !m || typeof m !== 'object') return m;
    const calls = stepsOf(m).some((s) => s?.type === 'call' && moves(s.macro));
    if (!calls && !moves(m.target) && !moves(m.resetId)) return m;
    callers.push(m.id);
    const out = { ...m };
    if (calls) out.actions = stepsOf(m).map((s) => (s?.type === 'call' && moves(s.macro) ? { ...s, macro: map.get(s.macro) } : s));
    if (moves(m.target)) out.target = map.get(m.target);
    if (moves(m.resetId)) out.resetId = map.get(m.resetId);
    return out;
  });
  return { macros, callers };
}

const canonical = (value) => JSON.stringify(sortedCopy(value) ?? null);

// A merge's result (mergeWithStore's) with the calls of this PC's macros following its moves: an entry the store
// holds as it is (`stored`) keeps its calls, which run the store's macros.
export function followMerge(merged, stored) {
  if (!merged?.moved?.length) return merged;
  const map = new Map(merged.moved.map((m) => [m.from, m.to]));
  const theirs = new Map((Array.isArray(stored) ? stored : []).filter((m) => m && typeof m === 'object').map((m) => [m.id, canonical(m)]));
  const fixed = new Set(merged.macros.filter((m) => theirs.get(m?.id) === canonical(m)));
  const { macros } = repointCalls(merged.macros, map, fixed);
  const byId = new Map(macros.map((m) => [m.id, m]));
  return { ...merged, macros, moved: merged.moved.map((m) => ({ ...m, entry: byId.get(m.to) ?? m.entry })) };
}

// What follows each moved macro, in words: "; con ella cambian Perfil 1 · página 1 · tecla 2 y Macro «B-llama»".
// `usages(id)`: the places that run the macro now at `id` (macroUsages); answers '' when none.
export function followersText(moves, usages, hotkeyTo = null) {
  const parts = [];
  for (const { to } of moves ?? []) {
    const names = (usages?.(to) ?? []).map((u) => u.texto);
    if (hotkeyTo === to && !names.includes(HOTKEY_USE.texto)) names.push(HOTKEY_USE.texto);
    if (!names.length) continue;
    const list = names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} y ${names.at(-1)}`;
    parts.push(`la macro ${to} la ${names.length === 1 ? 'usa ahora' : 'usan ahora'} ${list}`);
  }
  return parts.length ? ` Siguen a las macros que cambian de número: ${parts.join('; ')}.` : '';
}

export function createMacroHolders(deps = {}) {
  const store = () => deps.state?.store ?? {};
  const log = deps.log ?? console;
  // Key and knob bindings to a macro made while the keyboard's store was unread, by "p:page:kind:slot":
  // {p, page, kind, slot, value}. The page's profile model shows them; the keyboard gets them once its store is read.
  const waiting = new Map();
  // The recording hotkey's target as the last move left it (for the notice), or null.
  let hotkeyMovedTo = null;

  // In the browser edition the page's own waiting bindings are kept with the keyboard's macro set (see
  // WAITING_BINDINGS_KEY in web-storage.js): the page that takes that set back after a reload or a closed tab holds
  // them again (takeWaitingBack), or names them. Each is kept with the name of its macro, which its id may not keep.
  const kept = () => getHost() === 'web' && typeof deps.config?.patch === 'function';
  function keep() {
    if (!kept()) return;
    const macros = Array.isArray(deps.config.get?.()?.macros) ? deps.config.get().macros : [];
    const list = [...waiting.values()].filter((w) => w.variant == null).map(({ p, page, kind, slot, value }) => ({
      p, page, kind, slot, value, macro: Number(value.keycode), nombre: String(macros.find((m) => m?.id === Number(value.keycode))?.name ?? ''),
    }));
    Promise.resolve().then(() => deps.config.patch({ [WAITING_KEY]: list }))
      .catch((err) => log.warn?.('[macros] asignaciones en espera:', err));
  }

  deps.client?.onDeviceEvent?.('disconnected', () => {
    // A binding never written leaves with its keyboard (its profiles are read anew at the next connection). In the
    // browser edition it stays kept with the keyboard's macro set, as through a reload: the keyboard back (under a
    // new port name, the set taken back; under the same, see takeKeptBack) holds it again. Elsewhere it is said
    // lost. A variant's is not lost: the variant keeps it, and writes it when it applies at a next connection.
    const lost = [...waiting.values()].filter((w) => w.variant == null);
    waiting.clear();
    if (!lost.length || kept()) return;
    keep();
    tellNotReached(lost);
  });

  // "tecla 2 (perfil 1, página 1) y mando …": the keys and knobs of waiting bindings, in words.
  // Bindings that never reached the keyboard and are no longer held, named.
  function tellNotReached(entries) {
    deps.tell?.(`No ha llegado al teclado lo asignado a ${placesOf(entries)}: esperaba a que se leyeran sus macros. Vuelve a asignarlo cuando se lean.`);
  }

  function placesOf(entries) {
    const names = entries.map((w) => `${w.kind === 'keys' ? keySlotName(w.slot) : knobSlotName(w.slot)} (perfil ${w.p + 1}, página ${w.page + 1})`);
    return names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} y ${names.at(-1)}`;
  }

  const pageOf = (p, page) => {
    const profile = store().profiles?.[p];
    return profile?.pages?.[page] ?? null;
  };

  const keyOf = (p, page, kind, slot, variant) => (variant == null ? `${p}:${page}:${kind}:${slot}` : `v:${variant}:${kind}:${slot}`);

  // A key (kind "keys") or knob ("rotary") of profile p's page bound to a macro while the store is unread: kept,
  // not written. Answers whether it was kept (false: the binding may be written now). `variant`: the id of the
  // per-application variant whose value it is (written over the page while the variant is applied), else the
  // page's own binding.
  function holdBinding(p, page, kind, slot, value, { variant = null } = {}) {
    const key = keyOf(p, page, kind, slot, variant);
    if (!isMacroBinding(value, kind === 'rotary') || !deps.waits?.()) {
      if (waiting.delete(key) && variant == null) keep();
      return false;
    }
    waiting.set(key, { p, page, kind, slot, variant, value: { ...value } });
    if (variant == null) keep();
    return true;
  }

  // Bindings a page closed or reloaded kept waiting for this keyboard's store ([{p, page, kind, slot, value}], from
  // its macro set, taken back): shown again on the page's keys and knobs and held as if bound here, so that they
  // follow their macros' moves and are written once the store is read. Answers those it could not put back (the
  // keyboard has no such page, or the binding is no macro's).
  function takeWaitingBack(list) {
    const left = [];
    for (const w of Array.isArray(list) ? list : []) {
      const holder = pageOf(w?.p, w?.page)?.[w?.kind];
      if (!holder || !['keys', 'rotary'].includes(w.kind) || !Number.isInteger(w.slot) || !(w.slot in holder)
        || !isMacroBinding(w.value, w.kind === 'rotary')) {
        left.push(w);
        continue;
      }
      holder[w.slot] = { ...holder[w.slot], ...w.value };
      waiting.set(keyOf(w.p, w.page, w.kind, w.slot, null), { p: w.p, page: w.page, kind: w.kind, slot: w.slot, variant: null, value: { ...w.value } });
    }
    if (waiting.size) keep();
    store().notify?.();
    return left;
  }

  // The bindings kept with the macro set in use when its keyboard went, held again now that it is back under the
  // same port name (the link lost and found again): called once its profiles are read, before its store is. Those
  // that cannot be put back are named.
  function takeKeptBack() {
    const list = kept() && waiting.size === 0 ? deps.config.get?.()?.[WAITING_KEY] : null;
    if (!Array.isArray(list) || list.length === 0) return;
    const left = takeWaitingBack(list);
    if (left.length) {
      tellNotReached(left);
    }
  }

  // Whether the page's own binding of that key or knob is one kept for the store (the keyboard does not have it).
  const holding = (p, page, kind, slot) => waiting.has(keyOf(p, page, kind, slot, null));

  const sameBinding = (a, b) => Number(a?.modifier) === Number(b?.modifier) && Number(a?.keycode) === Number(b?.keycode)
    && Number(a?.type ?? 0) === Number(b?.type ?? 0);

  // Writes the bindings kept while the store was unread, each with the id its macro has now. One the page no
  // longer shows (its profiles read again from the keyboard, which never had it, or written whole by a restore)
  // is not written, nor is one whose write fails: both are named. Answers how many were written.
  async function writeWaiting() {
    if (deps.waits?.() || !waiting.size) return 0;
    const list = [...waiting.values()];
    waiting.clear();
    if (list.some((w) => w.variant == null)) keep();
    let written = 0;
    const gone = [];
    const failed = [];
    for (const w of list) {
      if (w.variant != null) {
        // a variant's value goes back over the page only while that variant is applied (it is written when it
        // applies next otherwise); its id has followed the macro with the variant's own list
        if (!deps.variants?.isVariantApplied?.(w.variant)) continue;
        await deps.variants.reassertVariantSlot(w.kind, w.slot);
        written++;
        continue;
      }
      const holder = pageOf(w.p, w.page)?.[w.kind];
      if (!holder || !sameBinding(holder[w.slot], w.value)) {
        gone.push(w);
        continue;
      }
      const v = holder[w.slot];
      try {
        await deps.withPage(w.p, w.page, () => (w.kind === 'keys'
          ? deps.client.setKeymap(w.p, w.slot, v.modifier | 0, v.keycode | 0)
          : deps.client.setRotary(w.p, w.slot, v.type | 0, v.modifier | 0, v.keycode | 0)));
        written++;
        // a variant applied over that slot stays on top
        await deps.variants?.reassertVariantSlot?.(w.kind, w.slot);
      } catch (err) {
        log.warn?.('[macros] no se pudo escribir una tecla que esperaba a su macro:', err);
        failed.push(w);
      }
    }
    if (written) deps.state?.markEdited?.();
    if (gone.length) {
      deps.tell?.(`No ha llegado al teclado lo asignado a ${placesOf(gone)}: esperaba a que se leyeran sus macros, `
        + 'y los perfiles se han vuelto a leer del teclado sin ello. Vuelve a asignarlo.');
    }
    if (failed.length) {
      deps.tell?.(`No se pudo escribir en el teclado lo asignado a ${placesOf(failed)}, que esperaba a que se leyeran `
        + 'sus macros. Vuelve a asignarlo.');
    }
    return written;
  }

  // This PC's holders of the macros `map` (old id → new id) moved: the bindings waiting for the store, the
  // variants and the recording hotkey's target. The keyboard's own keys are not touched (see above).
  function follow(map) {
    if (!map?.size) return;
    for (const w of waiting.values()) {
      const from = Number(w.value.keycode);
      if (!map.has(from)) continue;
      const holder = w.variant == null ? pageOf(w.p, w.page)?.[w.kind] : null;
      if (holder && sameBinding(holder[w.slot], w.value)) holder[w.slot] = { ...holder[w.slot], keycode: map.get(from) };
      w.value = { ...w.value, keycode: map.get(from) };
    }
    try {
      deps.variants?.repointMacros?.(map);
    } catch (err) {
      log.warn?.('[macros] variaciones:', err);
    }
    // The hotkey records into "macroAtajo", else into the last quick recording ("ultima"): both follow.
    hotkeyMovedTo = null;
    const grabadora = deps.config?.get?.()?.grabadora ?? {};
    const patch = {};
    for (const key of ['macroAtajo', 'ultima']) {
      if (Number.isInteger(grabadora[key]) && map.has(grabadora[key])) patch[key] = map.get(grabadora[key]);
    }
    const chosen = patch.macroAtajo ?? (Number.isInteger(grabadora.macroAtajo) ? null : patch.ultima);
    if (chosen !== undefined && chosen !== null) hotkeyMovedTo = chosen;
    if (Object.keys(patch).length) {
      Promise.resolve().then(() => deps.config.patch({ grabadora: patch }))
        .catch((err) => log.warn?.('[macros] atajo de grabación:', err));
    }
    store().notify?.();
  }

  return {
    holdBinding,
    takeWaitingBack,
    takeKeptBack,
    holding,
    // whether a macro binding written now would have to wait (the store is not read in this connection)
    waits: () => !!deps.waits?.(),
    writeWaiting,
    follow,
    waitingCount: () => waiting.size,
    // The words naming what followed `moves` ([{from, to}]), for the notice of the change that moved them.
    followersText: (moves) => followersText(moves, deps.usages, hotkeyMovedTo),
  };
}
