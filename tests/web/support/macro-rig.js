// The macro model and the macro store of a page over a virtual keyboard behind the in-memory bridge, with a
// configuration document in memory and a manual clock for the store's debounce.
import { createDeviceClient } from '../../../web/src/device-client.js';
import { createStore } from '../../../web/src/store.js';
import { createMacroModel } from '../../../web/src/macro-model.js';
import { createMacroStore } from '../../../web/src/macro-store.js';
import { filmingHoldsStore } from '../../../web/src/services/macros.js';
import { KeyboardModel } from '../../virtual-device/vocabulary.js';
import { FakeBridge } from './fake-bridge.js';
import { FakeClock } from './fake-clock.js';
import { recordingLog } from './sync-rig.js';

// A page configuration over a plain document; `failNext(text)` makes the next write fail.
export function memoryConfig(doc = {}) {
  const writes = [];
  let fail = null;
  const merge = (base, patch) => {
    for (const [k, v] of Object.entries(patch)) {
      base[k] = v && typeof v === 'object' && !Array.isArray(v) && base[k] && typeof base[k] === 'object' && !Array.isArray(base[k])
        ? merge({ ...base[k] }, v) : structuredClone(v);
    }
    return base;
  };
  return {
    doc,
    writes,
    failNext(text) { fail = text; },
    load: async () => structuredClone(doc),
    get: () => doc,
    patch(changes) {
      writes.push(structuredClone(changes));
      if (fail) {
        const text = fail;
        fail = null;
        return Promise.reject(new Error(text));
      }
      merge(doc, changes);
      return Promise.resolve(true);
    },
  };
}

const page = (keys = {}, rotary = {}) => ({
  labels: Array.from({ length: 20 }, () => ''),
  keys: Array.from({ length: 24 }, (_, i) => keys[i] ?? { modifier: 0, keycode: 0 }),
  rotary: Array.from({ length: 16 }, (_, i) => rotary[i] ?? { type: 0, modifier: 0, keycode: 0 }),
});
export { page };

// options: model (KeyboardModel or its options), doc (configuration), profiles (the interface's copy; all
// known), variants (list), archived (list or null), kind ('keyboard' | 'wheel'), setBack (the host's, see
// macro-store.js), editing() (ids an open editor holds unsaved changes of). The store is locked as the page locks it while filming mode holds the keyboard (the store's
// "rodajeEstado").
export async function macroRig(options = {}) {
  const model = options.model instanceof KeyboardModel ? options.model : new KeyboardModel(options.model ?? {});
  const bridge = new FakeBridge({ model });
  const client = createDeviceClient({ bridge });
  client.startConnectionRouting();
  const line = options.kind === 'wheel' ? model.identificationLine('DALU_WHEEL') : model.identificationLine();
  bridge.attach(line);
  await bridge.settle();
  const state = createStore();
  const store = state.store;
  store.connected = true;
  store.deviceInfo = bridge.info;
  store.profiles = options.profiles ?? [{ name: 'Uno', pageCount: 1, pages: [page()] }];
  store.profilesComplete = true;
  const config = memoryConfig(structuredClone(options.doc ?? {}));
  const clock = new FakeClock();
  const log = recordingLog();
  let archived = options.archived === undefined ? [] : options.archived;
  let variants = options.variants ?? [];
  let storeApi = null;
  const told = [];
  const macros = createMacroModel({
    config,
    state,
    client,
    log,
    variants: { variantList: () => variants, waitForVariants: async () => true },
    archive: { cachedArchive: () => archived },
    scheduleStoreWrite: (options) => storeApi.scheduleStoreWrite(options),
    takeBackFromStore: (doc) => storeApi.takeBackFromStore?.(doc),
    storeIds: () => storeApi.storeIds(),
    tell: (text) => told.push(text),
    now: () => new Date('2026-03-01T10:00:00Z'),
  });
  storeApi = createMacroStore({
    config, state, client, macros, timers: clock, compress: options.compress, setBack: options.setBack, locked: () => filmingHoldsStore(store),
    editing: () => options.editing?.() ?? [], tell: (text) => told.push(text), log,
  });
  model.log.length = 0;
  return {
    model,
    bridge,
    client,
    state,
    store,
    config,
    clock,
    log,
    macros,
    macroStore: storeApi,
    // what the page was told (the merge's words)
    told,
    setArchived(list) { archived = list; },
    setVariants(list) { variants = list; },
    // the commands the keyboard handled since the last call
    take() {
      const lines = model.log.slice();
      model.log.length = 0;
      return lines;
    },
  };
}
