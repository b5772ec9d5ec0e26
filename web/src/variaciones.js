// Per-application variants: exceptions to one page of one profile (some keys, knobs and labels) that hold
// while a given program is in front. The keyboard knows nothing of them: while a matching program is in
// front the page writes the variant's values onto the device, and the base values back when it goes.
// The list lives in the configuration under "profileVariants"; the variant now written to a device is
// recorded under "variacionPuesta" so that a later connection of the same device can put the base back.
//
// `createVariants({ state, client, withPage, config, jobs, log, holdBinding, bindingHeld })` makes them over the
// page's objects (holdBinding, bindingHeld: the macro list's, see writeSlot); the page shell calls it once.
// Device operations that may interleave run one at a time on one queue.
import { isWheel } from './features.js';
import { keySlotOf, labelSlotOf, rotarySlotOf } from './profile-model.js';
import { repointBindings } from './macro-holders.js';

const KINDS = ['keys', 'rotary', 'labels'];
const FIELDS = ['any', 'process', 'title'];
export const REFUSED_SAVE_TEXT = 'No se ha podido quitar la variación antes de guardar';
const LEFTOVER_RETRY_TEXT = '[variaciones] no se pudo quitar la que quedó puesta; se reintenta al conectar:';
const LEFTOVER_STUCK_TEXT = '[variaciones] quedó una variación puesta que no se puede quitar desde aquí';

export function createVariants(options) {
  const deps = { log: console, ...options };
  let list = [];
  let loaded = false;
  let applied = null; // { variant, page, enFlash }
  // The key of the device now connected. Nothing is applied to a device until its connection has dealt
  // with a variant an earlier run left on it and has read its profiles: a variant written before would be
  // taken for that leftover or recorded without the device it is on, and the reading would take its
  // values for the keys' own.
  let clave = null;
  let leftoverDealt = false;
  let ready = false;
  let owed = false; // an evaluation asked for before the device was ready, or while a job held it
  let foreground = null;
  let autoOn = false;
  const listeners = new Set();
  let queue = Promise.resolve();
  let unsubscribeDisconnect = null;

  const store = () => deps.state?.store ?? {};
  const connected = () => !!store().connected;
  const onWheel = () => isWheel(store().deviceInfo);
  const isInt = (n) => Number.isInteger(n);

  function notify(kind) {
    for (const listener of [...listeners]) {
      try {
        listener(kind);
      } catch (err) {
        deps.log?.error?.('[variaciones] error en un oyente:', err);
      }
    }
  }

  function enqueue(work) {
    const run = queue.then(() => work());
    queue = run.catch(() => {});
    return run;
  }

  function newId() {
    return `v${Date.now()}${Math.random().toString(36).slice(2, 6)}`;
  }

  const cleanMatch = (text) => String(text ?? '').trim().toLowerCase();

  function cleanMatches(texts) {
    const out = [];
    for (const t of Array.isArray(texts) ? texts : []) {
      const m = cleanMatch(t);
      if (m && !out.includes(m)) out.push(m);
    }
    return out;
  }

  const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  // A stored variant as the page keeps it; an older entry's single "match" becomes "matches" (cleaned like
  // every match text, so "Excel" finds excel).
  function normaliseVariant(raw) {
    const v = { ...raw };
    if (!Array.isArray(v.matches)) v.matches = typeof v.match === 'string' ? [v.match] : [];
    delete v.match;
    v.matches = cleanMatches(v.matches);
    for (const kind of KINDS) if (!isPlainObject(v[kind])) v[kind] = {};
    if (!isInt(v.page)) v.page = 0;
    if (typeof v.name !== 'string' || !v.name) v.name = 'Variación';
    if (!FIELDS.includes(v.field)) v.field = 'any';
    return v;
  }

  function save() {
    Promise.resolve()
      .then(() => deps?.config?.patch({ profileVariants: list }))
      .catch(() => {});
    notify('data');
  }

  function writeMarker(value) {
    return Promise.resolve()
      .then(() => deps?.config?.patch({ variacionPuesta: value }))
      .catch(() => {});
  }

  // --- queries and edits

  async function loadVariants() {
    if (!deps) return;
    const doc = await deps.config.load();
    const stored = Array.isArray(doc?.profileVariants) ? doc.profileVariants : [];
    list = stored.filter(isPlainObject).map(normaliseVariant);
    loaded = true;
    if (!unsubscribeDisconnect && typeof deps.client?.onDeviceEvent === 'function') {
      const off = deps.client.onDeviceEvent('disconnected', () => {
        clave = null;
        leftoverDealt = false;
        ready = false;
        if (!applied) return;
        applied = null;
        notify('applied');
      });
      unsubscribeDisconnect = typeof off === 'function' ? off : () => {};
    }
  }

  async function variantsLoaded() {
    return loaded;
  }

  const variantList = () => list;

  function onVariantsChange(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  function variantsOf(profile, page) {
    if (onWheel()) return [];
    return list.filter((v) => v.profile === profile && (page === undefined || page === null || v.page === page));
  }

  const variantById = (id) => list.find((v) => v.id === id) ?? null;
  const appliedVariant = () => applied?.variant ?? null;
  const isVariantApplied = (id) => !!applied && applied.variant.id === id;

  function variantOverride(variant, kind, slot) {
    const value = variant?.[kind]?.[String(slot)];
    return value === undefined ? null : value;
  }

  function overrideCount(variant) {
    if (!variant) return 0;
    return KINDS.reduce((n, kind) => n + Object.keys(variant[kind] ?? {}).length, 0);
  }

  function createVariant(profile, { page = 0, name, matches = [], field = 'any' } = {}) {
    const v = normaliseVariant({ id: newId(), profile, page, name, matches, field });
    list.push(v);
    save();
    return v;
  }

  function addVariantMatch(id, text) {
    const v = variantById(id);
    const m = cleanMatch(text);
    if (!v || !m || v.matches.includes(m)) return false;
    v.matches.push(m);
    save();
    return true;
  }

  function removeVariantMatch(id, text) {
    const v = variantById(id);
    if (!v) return;
    v.matches = v.matches.filter((m) => m !== text);
    save();
  }

  function updateVariant(id, fields = {}) {
    const v = variantById(id);
    if (!v) return;
    if ('name' in fields) v.name = fields.name;
    if ('field' in fields) v.field = fields.field;
    save();
  }

  async function deleteVariant(id) {
    if (isVariantApplied(id)) await removeAppliedVariant();
    list = list.filter((v) => v.id !== id);
    save();
  }

  function setVariantOverride(id, kind, slot, value) {
    const v = variantById(id);
    if (!v || !KINDS.includes(kind)) return;
    if (!isPlainObject(v[kind])) v[kind] = {};
    v[kind][String(slot)] = value;
    save();
  }

  function removeVariantOverride(id, kind, slot) {
    const v = variantById(id);
    if (!v || !isPlainObject(v[kind])) return;
    delete v[kind][String(slot)];
    save();
  }

  // Macros that took another id (old id → new id, a merge with the keyboard's store moved them): the keys and
  // knobs of the variants that ran them run them at their new ids; an applied variant's are written again.
  // Answers how many bindings changed.
  function repointMacros(map) {
    let changed = 0;
    for (const v of list) {
      const keys = repointBindings(v.keys, map);
      const knobs = repointBindings(v.rotary, map, { knob: true });
      changed += keys.length + knobs.length;
      if (!isVariantApplied(v.id)) continue;
      for (const [kind, slots] of [['keys', keys], ['rotary', knobs]]) {
        for (const slot of slots) enqueue(() => writeVariantValue(v.id, kind, slot, v[kind][String(slot)])).catch(() => {});
      }
    }
    if (changed) save();
    return changed;
  }

  function variantsPageDeleted(profile, page) {
    if (onWheel()) return;
    const before = JSON.stringify(list);
    list = list.filter((v) => !(v.profile === profile && v.page === page));
    for (const v of list) if (v.profile === profile && v.page > page) v.page -= 1;
    if (JSON.stringify(list) !== before) save();
  }

  function variantsProfileDeleted(profile) {
    if (onWheel()) return;
    const before = JSON.stringify(list);
    list = list.filter((v) => v.profile !== profile);
    for (const v of list) if (v.profile > profile) v.profile -= 1;
    if (JSON.stringify(list) !== before) save();
  }

  function setForegroundApp(app) {
    foreground = app ? { process: app.process ?? '', title: app.title ?? '', path: app.path ?? '' } : null;
  }

  function setAutoSwitching(on) {
    autoOn = on === true;
  }

  function appText(field, app) {
    if (!app) return '';
    const process = String(app.process ?? '');
    const title = String(app.title ?? '');
    const text = field === 'title' ? title : field === 'process' ? process : `${process} ${title}`;
    return text.toLowerCase();
  }

  function findVariantFor(profile, page, app) {
    if (onWheel()) return null;
    for (const v of list) {
      if (v.profile !== profile || v.page !== page) continue;
      const text = appText(v.field, app);
      if (v.matches.some((m) => m && text.includes(m))) return v;
    }
    return null;
  }

  function effectiveKey(page, variant, keyIndex, layer) {
    const slot = keySlotOf(keyIndex, layer);
    return variantOverride(variant, 'keys', slot) ?? page?.keys?.[slot] ?? { modifier: 0, keycode: 0 };
  }

  function effectiveKnob(page, variant, knob, layer) {
    const slot = rotarySlotOf(knob, layer);
    return variantOverride(variant, 'rotary', slot) ?? page?.rotary?.[slot] ?? { type: 0, modifier: 0, keycode: 0 };
  }

  function effectiveLabel(page, variant, keyIndex, layer) {
    const slot = labelSlotOf(keyIndex, layer);
    if (slot < 0) return '';
    return variantOverride(variant, 'labels', slot) ?? page?.labels?.[slot] ?? '';
  }

  // --- device writes

  const slotsOf = (obj) => Object.keys(obj ?? {}).map(Number).filter(isInt).sort((a, b) => a - b);

  function baseValue(pageModel, kind, slot) {
    if (kind === 'keys') return pageModel?.keys?.[slot] ?? { modifier: 0, keycode: 0 };
    if (kind === 'rotary') return pageModel?.rotary?.[slot] ?? { type: 0, modifier: 0, keycode: 0 };
    return pageModel?.labels?.[slot] ?? '';
  }

  // `page`, `variant`: the page written and the variant whose value it is (none: the page's own value). A value
  // bound to a macro while the keyboard's macro store is unread is not written: the macro list keeps it until the
  // store is read (see macro-holders.js), as it keeps the page's own, which is not written back either.
  function writeSlot(profile, kind, slot, value, page = null, variant = null) {
    const { client } = deps;
    if (kind !== 'labels' && isInt(page)) {
      const held = variant != null
        ? deps.holdBinding?.(profile, page, kind, slot, value, { variant }) === true
        : deps.bindingHeld?.(profile, page, kind, slot) === true;
      if (held) return Promise.resolve();
    }
    if (kind === 'keys') return client.setKeymap(profile, slot, value?.modifier | 0, value?.keycode | 0);
    if (kind === 'rotary') return client.setRotary(profile, slot, value?.type | 0, value?.modifier | 0, value?.keycode | 0);
    return client.setLabel(profile, slot, String(value ?? ''));
  }

  function basePage(profile, page) {
    const p = store().profiles?.[profile];
    if (!p || !Array.isArray(p.pages)) return null;
    return p.pages[page] ?? p.pages[0] ?? null;
  }

  // Writes the variant's values (or, removing, the base values of the same slots) onto page `page`: keys in
  // ascending slot order, then knobs, then labels, inside one page guard.
  async function writeValues(v, page, removing) {
    const pageModel = basePage(v.profile, page);
    if (!pageModel) return;
    await deps.withPage(v.profile, page, async () => {
      for (const kind of KINDS) {
        for (const slot of slotsOf(v[kind])) {
          const value = removing ? baseValue(pageModel, kind, slot) : v[kind][String(slot)];
          await writeSlot(v.profile, kind, slot, value, page, removing ? null : v.id);
        }
      }
    });
  }

  async function takeOff() {
    if (!applied) return true;
    const { variant, page, enFlash } = applied;
    if (!connected() || !(variant.profile === store().activeProfileIdx || page === 0)) return false;
    try {
      await writeValues(variant, page, true);
    } catch {
      return false;
    }
    applied = null;
    await writeMarker(null);
    if (enFlash) deps.state.markEdited?.();
    notify('applied');
    return true;
  }

  async function applyVariant(id) {
    const v = variantById(id);
    const s = store();
    if (!v || !connected() || v.profile !== s.activeProfileIdx || v.page !== s.pageIdx) return false;
    // The record must name the device the variant is written on.
    if (!ready || clave === null) return false;
    // Before the profiles are read there is nothing to write it over: not applied, tried again once read.
    if (!basePage(v.profile, s.pageIdx)) return false;
    if (applied && applied.variant.id !== id && !(await takeOff())) return false;
    const page = s.pageIdx;
    applied = { variant: v, page, enFlash: applied?.variant.id === id ? applied.enFlash : false };
    await writeMarker({ id: v.id, profile: v.profile, page, clave });
    try {
      await writeValues(v, page, false);
    } catch {
      await takeOff();
      notify('applied');
      return false;
    }
    notify('applied');
    return true;
  }

  function removeAppliedVariant() {
    return enqueue(() => takeOff());
  }

  async function evaluate() {
    // Nothing is written in the middle of another job writing the device (a restore, filming mode): the
    // evaluation runs once the device is free.
    if (!ready || deps.jobs?.busy()) {
      owed = true;
      return;
    }
    const s = store();
    if (!connected() || s.demoActive) return;
    const wanted = autoOn ? findVariantFor(s.activeProfileIdx, s.pageIdx, foreground) : null;
    if (applied && wanted && applied.variant.id === wanted.id && applied.page === s.pageIdx) return;
    if (applied && !(await takeOff())) return;
    if (wanted) await applyVariant(wanted.id);
  }

  function evaluateVariants() {
    return enqueue(() => evaluate());
  }

  function onDeviceContextChange() {
    return enqueue(async () => {
      const s = store();
      if (!connected() || s.demoActive) return;
      if (applied) {
        const left = applied.variant.profile !== s.activeProfileIdx;
        if (left) applied.enFlash = true;
        if (left || applied.page !== s.pageIdx) await takeOff();
      }
      await evaluate();
    });
  }

  // Runs an operation that makes the device store or copy the page with the variant taken off, and puts
  // the variant back afterwards.
  function withoutVariant(operation) {
    return enqueue(async () => {
      let takenOff = null;
      if (applied) {
        const was = applied;
        if (await takeOff()) takenOff = was.variant.id;
        else if (!was.enFlash) throw new Error(REFUSED_SAVE_TEXT);
      }
      try {
        return await operation();
      } finally {
        if (takenOff) await applyVariant(takenOff).catch(() => false);
      }
    });
  }

  // At connection, before the device's profiles are read: a variant left written on this device (same
  // key) gets its base values back.
  function restoreLeftoverVariant(deviceKey, pcCopyLoaded) {
    return enqueue(async () => {
      clave = deviceKey ?? null;
      ready = false;
      leftoverDealt = false;
      let doc = deps.config.get();
      if (!doc || Object.keys(doc).length === 0) {
        try {
          doc = await deps.config.load();
        } catch {
          doc = {};
        }
      }
      const left = doc?.variacionPuesta;
      // A record that names no device (as an older version could write) is taken for this one's: this
      // device's base values written over its own slots do no harm.
      if (!left || clave === null || (left.clave != null && left.clave !== clave)) {
        leftoverDealt = true;
        return;
      }
      let st = null;
      try {
        st = await deps.client.getState();
      } catch {
        st = null;
      }
      const v = variantById(left.id);
      const page = isInt(left.page) ? left.page : 0;
      const activeOk = v && ((st && st.profile === v.profile) || page === 0);
      if (v && pcCopyLoaded && activeOk && store().profiles?.[v.profile]) {
        if (st && isInt(st.profile) && isInt(st.pageIdx)) {
          const s = store();
          s.activeProfileIdx = st.profile;
          s.pageIdx = st.pageIdx;
          s.notify?.();
        }
        try {
          await writeValues(v, page, true);
        } catch (err) {
          deps.log.warn(LEFTOVER_RETRY_TEXT, err);
          return;
        }
      } else {
        deps.log.warn(LEFTOVER_STUCK_TEXT);
      }
      await writeMarker(null);
      leftoverDealt = true;
    });
  }

  // At connection, once the device's profiles are read: variants apply from now on (unless the leftover
  // could not be taken off, whose record waits for the next connection), and an evaluation asked for
  // meanwhile runs.
  function deviceRead() {
    return enqueue(async () => {
      if (!leftoverDealt || ready) return;
      ready = true;
      if (!owed) return;
      owed = false;
      await evaluate();
    });
  }

  // A job let go of the device: an evaluation put off meanwhile runs now.
  deps.jobs?.onFree(() => {
    if (!ready || !owed) return;
    owed = false;
    evaluateVariants();
  });

  // --- editing an applied variant

  async function writeVariantValue(id, kind, slot, value) {
    if (!isVariantApplied(id) || !connected()) return;
    const { variant, page } = applied;
    await deps.withPage(variant.profile, page, () => writeSlot(variant.profile, kind, slot, value, page, variant.id));
  }

  async function restoreVariantSlot(id, kind, slot) {
    if (!isVariantApplied(id) || !connected()) return;
    const { variant, page } = applied;
    const value = baseValue(basePage(variant.profile, page), kind, slot);
    await deps.withPage(variant.profile, page, () => writeSlot(variant.profile, kind, slot, value, page));
  }

  async function reassertVariantSlot(kind, slot) {
    if (!applied || !connected()) return;
    const s = store();
    const { variant, page } = applied;
    if (variant.profile !== s.activeProfileIdx || page !== s.pageIdx) return;
    const value = variantOverride(variant, kind, slot);
    if (value === null) return;
    try {
      await deps.withPage(variant.profile, page, () => writeSlot(variant.profile, kind, slot, value, page, variant.id));
    } catch {
      // the next evaluation writes the variant again
    }
  }

  return {
    REFUSED_SAVE_TEXT,
    normaliseVariant,
    loadVariants,
    variantsLoaded,
    variantList,
    onVariantsChange,
    variantsOf,
    variantById,
    appliedVariant,
    isVariantApplied,
    variantOverride,
    overrideCount,
    createVariant,
    addVariantMatch,
    removeVariantMatch,
    updateVariant,
    deleteVariant,
    setVariantOverride,
    removeVariantOverride,
    repointMacros,
    variantsPageDeleted,
    variantsProfileDeleted,
    setForegroundApp,
    setAutoSwitching,
    findVariantFor,
    effectiveKey,
    effectiveKnob,
    effectiveLabel,
    applyVariant,
    removeAppliedVariant,
    evaluateVariants,
    onDeviceContextChange,
    withoutVariant,
    restoreLeftoverVariant,
    deviceRead,
    writeVariantValue,
    restoreVariantSlot,
    reassertVariantSlot,
  };
}
