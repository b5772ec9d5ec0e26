// Installing a built-in template as a new profile on the keyboard: the profile, its name, its pages with every
// label, key, knob and scroll setting, key sequences turned into shared macros of hotkey steps. The page writer
// also writes whole profiles restored from an archive or a backup.
import { KEY_MACRO_MAX } from './macro-model.js';

export { profileTemplates } from './template-library.js';

export const MOD_MACRO = 251;
export const SEQUENCE_GAP_MS = 50;

const LABEL_SLOTS = 20;
const KEY_SLOTS = 24;
const ROTARY_SLOTS = 16;
const SCROLL_SLOTS = 2;

// The macro steps of a key sequence: the keystrokes with a 50 ms wait between consecutive ones.
export function sequenceActions(strokes) {
  const actions = [];
  strokes.forEach((s, i) => {
    if (i > 0) actions.push({ type: 'delay', ms: SEQUENCE_GAP_MS });
    actions.push({ type: 'hotkey', modifier: s.modifier | 0, keycode: s.keycode | 0 });
  });
  return actions;
}

// A step equals another when every field of either is the same, a missing number counting as 0.
function sameStep(a, b) {
  const keys = new Set([...Object.keys(a ?? {}), ...Object.keys(b ?? {})]);
  for (const k of keys) {
    const x = a?.[k];
    const y = b?.[k];
    if (x === y) continue;
    if ((x === undefined || typeof x === 'number') && (y === undefined || typeof y === 'number') && (x ?? 0) === (y ?? 0)) continue;
    return false;
  }
  return true;
}

// Whether a macro is exactly the one a sequence makes: no name, nothing but the same steps.
export function isSequenceMacro(macro, actions) {
  if (!macro || macro.name || macro.kind || !Array.isArray(macro.actions) || macro.actions.length !== actions.length) return false;
  return macro.actions.every((step, i) => sameStep(step, actions[i]));
}

// deps: client (addProfile, setProfileName, setProfile, addPage, setLabel, setKeymap, setRotary, setPageScroll,
// setPage), sync (syncProfiles, withPage), icons (clearIcons), state (store, markEdited, pageCountOf),
// macros (loadMacros, macroList, nextMacroId, saveMacros, uploadMacro, holdBinding: the macro list service, read
// live).
export function createTemplateInstaller(deps) {
  const { client, sync, icons, state, macros } = deps;
  const store = state.store;
  const maxPages = () => Math.max(1, Number(store.maxPages) || 1);

  // The ids of the macros the key sequences run, in order: the macro a key can run already made for the same
  // keystrokes, or a new one under the first free ids a key can run ({ids, fresh}: the new ones, not made yet).
  // Throws, with nothing made, when too few such ids are free.
  function planSequenceMacros(sequences) {
    const ids = [];
    const fresh = [];
    let short = 0;
    for (const strokes of sequences) {
      const actions = sequenceActions(strokes);
      const found = (macros.macroList ?? []).find((m) => Number.isInteger(m?.id) && m.id <= KEY_MACRO_MAX && isSequenceMacro(m, actions))
        ?? fresh.find((m) => isSequenceMacro(m, actions));
      if (found) {
        ids.push(found.id);
        continue;
      }
      const id = short ? null : macros.nextMacroId(undefined, { max: KEY_MACRO_MAX, taken: fresh.map((m) => m.id) });
      fresh.push({ id, actions });
      ids.push(id);
      if (!Number.isInteger(id) || id > KEY_MACRO_MAX) short++;
    }
    if (short) {
      const n = fresh.length;
      throw new Error(`${n === 1 ? 'su secuencia necesita una macro nueva' : `sus secuencias necesitan ${n} macros nuevas`} y no quedan tantos números libres (una tecla solo puede usar las macros de número hasta el ${KEY_MACRO_MAX}): borra alguna que no uses`);
    }
    return { ids, fresh };
  }

  // The ids of the macros the key sequences make (planSequenceMacros). The new ones are written to the PC's list once
  // for them all, then each to its keyboard slot.
  async function sequenceMacroIds(sequences) {
    const { ids, fresh } = planSequenceMacros(sequences);
    const made = fresh.map((m) => m.id);
    for (const m of fresh) macros.macroList.push(m);
    if (!made.length) return ids;
    await macros.saveMacros();
    for (const id of made) {
      try {
        await macros.uploadMacro(id);
      } catch {
        // the keyboard does not keep it: the PC runs it when the key reports it
      }
    }
    return ids;
  }

  const sequenceMacroId = async (strokes) => (await sequenceMacroIds([strokes]))[0];

  // Keys and knobs bound to a macro while the keyboard's macro store is unread: not written (the macro's id may
  // still move), kept by the macro list until the store is read (see macro-holders.js), and shown on the page
  // once the install has read the profiles back. [p, g, kind, slot, value].
  let held = [];
  // Whether the binding waits for the store: the slot is left with nothing meanwhile.
  function holds(p, g, kind, slot, value) {
    if (!Number.isInteger(g) || macros.holdBinding?.(p, g, kind, slot, value) !== true) return false;
    held.push([p, g, kind, slot, { ...value }]);
    return true;
  }
  function showHeld() {
    for (const [p, g, kind, slot, value] of held) {
      const page = store.profiles?.[p]?.pages?.[g];
      if (!page) continue;
      if (!page[kind] || typeof page[kind] !== 'object') page[kind] = [];
      page[kind][slot] = { ...value };
      macros.holdBinding(p, g, kind, slot, value);
    }
    held = [];
    store.notify?.();
  }

  // `g`: the page's index in profile p.
  async function writeTemplatePage(p, page, tick = () => {}, g = null) {
    for (let slot = 0; slot < LABEL_SLOTS; slot++) await client.setLabel(p, slot, page.labels?.[slot] ?? '');
    tick();
    for (let slot = 0; slot < KEY_SLOTS; slot++) {
      const entry = page.keys?.[slot] ?? { modifier: 0, keycode: 0 };
      if (Array.isArray(entry.sequence)) {
        const id = await sequenceMacroId(entry.sequence);
        if (holds(p, g, 'keys', slot, { modifier: MOD_MACRO, keycode: id })) await client.setKeymap(p, slot, 0, 0);
        else await client.setKeymap(p, slot, MOD_MACRO, id);
      } else if (holds(p, g, 'keys', slot, { modifier: entry.modifier | 0, keycode: entry.keycode | 0 })) {
        await client.setKeymap(p, slot, 0, 0);
      } else {
        await client.setKeymap(p, slot, entry.modifier | 0, entry.keycode | 0);
      }
    }
    tick();
    for (let slot = 0; slot < ROTARY_SLOTS; slot++) {
      const r = page.rotary?.[slot];
      if (!r) continue;
      const value = { type: r.type | 0, modifier: r.modifier | 0, keycode: r.keycode | 0 };
      if (holds(p, g, 'rotary', slot, value)) await client.setRotary(p, slot, 0, 0, 0);
      else await client.setRotary(p, slot, value.type, value.modifier, value.keycode);
    }
    for (let layer = 0; layer < SCROLL_SLOTS; layer++) {
      const sc = page.scroll?.[layer];
      if (sc && Number(sc.detentsPerRev)) await client.setPageScroll(p, layer, sc.detentsPerRev, !!sc.invert);
    }
    tick();
  }

  async function writeProfilePages(p, pages, progress = () => {}) {
    const n = Math.min(pages.length, maxPages());
    if (store.activeProfileIdx !== p) {
      await client.setProfile(p);
      await sync.syncProfiles();
    }
    while (state.pageCountOf(store.profiles[p]) < n) {
      const before = state.pageCountOf(store.profiles[p]);
      await client.addPage(p, 0);
      await sync.syncProfiles();
      if (state.pageCountOf(store.profiles[p]) <= before) throw new Error('El teclado no admite más páginas en este perfil');
    }
    for (let a = 0; a < n; a++) {
      let ticks = 0;
      await sync.withPage(p, a, () => writeTemplatePage(p, pages[a], () => {
        ticks++;
        progress(`Página ${a + 1} de ${n}… (${Math.round((ticks / 3) * 100)} %)`);
      }, a));
    }
  }

  // `named(names)`: the names the new profile may have on the keyboard as the install goes (for the words of a
  // cut short install); waited for before the next line.
  async function installTemplate(template, progress = () => {}, named = async () => {}) {
    if (!store.connected) throw new Error('Teclado no conectado');
    if (store.profiles.length >= store.maxProfiles) throw new Error(`El teclado admite como máximo ${store.maxProfiles} perfiles`);
    if (template.pages.length > maxPages()) {
      throw new Error(`Este perfil trae ${template.pages.length} páginas y el firmware admite ${maxPages()}`);
    }
    await macros.loadMacros();
    const sequences = template.pages.flatMap((page) => (page.keys ?? []).filter((k) => Array.isArray(k?.sequence)).map((k) => k.sequence));
    // the ids its sequences need, looked at before anything is made
    planSequenceMacros(sequences);
    progress('Creando el perfil…');
    const answered = await client.addProfile();
    // From here the keyboard's memory holds the profile, whole or not: unsaved until the save writes it.
    state.markEdited();
    icons.clearIcons();
    await sync.syncProfiles();
    const index = Number.isInteger(answered) && answered < store.profiles.length ? answered : store.profiles.length - 1;
    const given = String(store.profiles[index]?.name ?? '');
    await named(given !== '' && given !== template.name ? [given, template.name] : [template.name]);
    await client.setProfileName(index, template.name);
    await named([template.name]);
    // the template's macros first, so that no write of the PC's list comes between two of its keys
    await sequenceMacroIds(sequences);
    held = [];
    await writeProfilePages(index, template.pages, progress);
    await client.setPage(0);
    state.markEdited();
    await sync.syncProfiles();
    showHeld();
    return index;
  }

  return { installTemplate, writeProfilePages, writeTemplatePage, sequenceMacroId };
}
