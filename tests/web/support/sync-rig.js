// A virtual keyboard behind the in-memory bridge with the interface pieces that read and keep its
// profiles: the command client, a store counting as connected, the icon cache and the profile sync.
import { createStore } from '../../../web/src/store.js';
import { createIconCache } from '../../../web/src/oled-cache.js';
import { createProfileSync } from '../../../web/src/profile-sync.js';
import { KeyboardModel, emptyDevicePage } from '../../virtual-device/vocabulary.js';
import { connectedClient } from './harness.js';

// A console stand-in that keeps what was logged: [level, ...arguments].
export function recordingLog() {
  const lines = [];
  const log = {};
  for (const level of ['debug', 'info', 'warn', 'error']) log[level] = (...args) => lines.push([level, ...args]);
  log.lines = lines;
  log.texts = (level) => lines.filter((l) => !level || l[0] === level).map((l) => l.slice(1).map(String).join(' '));
  return log;
}

export async function syncRig(modelOptions = {}) {
  const model = modelOptions instanceof KeyboardModel ? modelOptions : new KeyboardModel(modelOptions);
  const { bridge, client } = await connectedClient({ model });
  const state = createStore();
  state.store.connected = true;
  state.store.deviceInfo = bridge.info;
  const log = recordingLog();
  const cache = createIconCache({ client, state, log });
  const sync = createProfileSync({ client, state, log });
  const sent = () => bridge.sent.slice();
  return { model, bridge, client, state, store: state.store, cache, sync, log, sent };
}

// An icon with a recognisable pattern.
export function patternIcon(seed) {
  const icon = new Uint8Array(360);
  for (let i = 0; i < 360; i++) icon[i] = (i * 7 + seed * 13) & 0x7f;
  return icon;
}

// Fills the model's profiles: each entry {name, pages: [{labels: {slot: text}, keys: {slot: [m, k]},
// rotary: {slot: [t, m, k]}, scroll: {i: [d, inv]}, icons: {slot: bytes}}]}.
export function fillModel(model, profiles) {
  model.ram.profiles = profiles.map((p) => ({
    name: p.name ?? '',
    pages: (p.pages ?? [{}]).map((layout) => {
      const page = emptyDevicePage();
      for (const [slot, text] of Object.entries(layout.labels ?? {})) page.labels[slot] = text;
      for (const [slot, v] of Object.entries(layout.keys ?? {})) page.keys[slot] = v;
      for (const [slot, v] of Object.entries(layout.rotary ?? {})) page.rotary[slot] = v;
      for (const [slot, v] of Object.entries(layout.scroll ?? {})) page.scroll[slot] = v;
      for (const [slot, v] of Object.entries(layout.icons ?? {})) page.icons[slot] = v;
      return page;
    }),
  }));
  model.flash = structuredClone(model.ram);
}
