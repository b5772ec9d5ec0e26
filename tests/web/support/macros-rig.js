// The Macros view over the real macro model: a page configuration held in memory (whose next write can be made
// to fail), the page's store with profiles, an archive, toasts and confirmations recorded; with `keyboard`, the
// model talks to that virtual keyboard (a KeyboardModel) through the in-memory bridge. Needs installPage()
// first.
import { createMacroModel } from '../../../web/src/macro-model.js';
import { connectedClient } from './harness.js';
import { createMacrosView } from '../../../web/src/views/macros.js';
import { createStore } from '../../../web/src/store.js';
import { settle } from './dom.js';
import { memoryConfig } from './macro-rig.js';
import { createMacroStore } from '../../../web/src/macro-store.js';
import { FakeClock } from './fake-clock.js';
import { createVariants } from '../../../web/src/variaciones.js';
import { macroEditorUnsaved } from '../../../web/src/views/macro-editor.js';

export { memoryConfig };

// A profile whose first page binds the given keys: {slot: action}.
export const profileWith = (name, keys = {}, rotary = {}) => ({ name, pages: [{ keys, rotary }] });

// options: macros, profiles, archived ([{name, data: profile}]), connected, answer (the confirmations' answer),
// hostHasFeature, recorder (the bridge's recorder object), keyboard (a KeyboardModel the model uploads to; its
// macro store is read once and then written by the page's macro store, on the rig's manual `clock`; `link` holds
// its bridge, to unplug and plug it back),
// profileVariants (the stored per-application variants, read by the page's variants service that the model and
// the view are given).
let previous = null;

export async function macrosRig({ macros = [], profiles = [], archived = [], connected = true, answer = true, hostHasFeature, recorder, keyboard, profileVariants } = {}) {
  // A fresh section and the previous rig's view made inactive: each rig's view listens alone.
  previous?.setActive(false);
  const old = globalThis.document.getElementById('view-macros');
  old.replaceWith(old.cloneNode(false));
  const config = memoryConfig({ macros: structuredClone(macros), ...(profileVariants ? { profileVariants: structuredClone(profileVariants) } : {}) });
  const state = createStore();
  Object.assign(state.store, { connected, profiles });
  const link = keyboard ? await connectedClient({ model: keyboard }) : null;
  if (link) Object.assign(state.store, { deviceInfo: link.bridge.info, profilesComplete: true });
  const clock = new FakeClock();
  let macroStore = null;
  const variants = profileVariants ? createVariants({ state, client: link?.client, config }) : undefined;
  await variants?.loadVariants();
  const toasts = [];
  const model = createMacroModel({
    config, state, client: link?.client, archive: { cachedArchive: () => archived }, variants, scheduleStoreWrite: (options) => macroStore?.scheduleStoreWrite(options),
    storeIds: () => macroStore?.storeIds() ?? [],
  });
  await model.loadMacros();
  if (link) {
    // wired as the page wires it (services/macros.js)
    macroStore = createMacroStore({
      config, state, client: link.client, macros: model, timers: clock, log: { info() {} },
      editing: () => (macroEditorUnsaved() === null ? [] : [macroEditorUnsaved()]),
      tell: (text) => toasts.push([text, 'info']),
    });
    await macroStore.syncMacroStore();
  }
  const asked = [];
  let confirmAnswer = answer;
  let active = true;
  const view = createMacrosView({
    model,
    doc: () => globalThis.document,
    toast: (text, kind = 'success') => toasts.push([text, kind]),
    confirm: async (q) => { asked.push(q); return confirmAnswer; },
    requireDevice: () => state.store.connected,
    bridge: () => ({ listInstalledApps: async () => [], pickAppOrFile: async () => ({ ok: true, path: '/usr/bin/gimp' }), recorder }),
    hostHasFeature: hostHasFeature ?? (() => true),
    isActive: () => active,
    variants,
  });
  view.init();
  const root = () => globalThis.document.getElementById('view-macros');
  const $ = (sel) => root().querySelector(sel);
  const $$ = (sel) => [...root().querySelectorAll(sel)];
  const click = async (sel, init = {}) => {
    const el = typeof sel === 'string' ? $(sel) : sel;
    if (!el) throw new Error(`nothing at ${sel}`);
    el.dispatchEvent(new globalThis.window.MouseEvent('click', { bubbles: true, ...init }));
    await settle();
  };
  const key = async (k, init = {}) => {
    globalThis.document.body.dispatchEvent(new globalThis.window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));
    await settle();
  };
  const type = async (sel, value, final = true) => {
    const el = typeof sel === 'string' ? $(sel) : sel;
    el.value = value;
    el.dispatchEvent(new globalThis.window.Event('input', { bubbles: true }));
    if (final) el.dispatchEvent(new globalThis.window.Event('change', { bubbles: true }));
    await settle();
  };
  const rig = {
    view, model, config, state, toasts, asked, root, $, $$, click, key, type, clock, macroStore, variants, link,
    answer: (v) => { confirmAnswer = v; },
    setActive: (v) => { active = v; },
    // The labels of the editor's rows.
    rows: () => $$('.me-row .me-label').map((el) => el.textContent.trim()),
    lastWrite: () => config.writes.at(-1),
  };
  previous = rig;
  return rig;
}
