// Full sync of 8 profiles against the virtual keyboard, counted in device lines and time:
// the first connection (nothing known: every profile and icon read), a reconnection in the same run
// with one profile changed on the device, and a start of the program with the PC copy and one profile
// changed. Each connection asks for the fingerprints, syncs, drops the icons of the profiles read
// again and preloads the icons still missing.
import { performance } from 'node:perf_hooks';
import { createDeviceClient } from '../web/src/device-client.js';
import { createStore } from '../web/src/store.js';
import { createIconCache } from '../web/src/oled-cache.js';
import { createProfileSync } from '../web/src/profile-sync.js';
import { createDeviceMirror } from '../web/src/device-mirror.js';
import { createPageConfig } from '../web/src/page-config.js';
import { KeyboardModel, emptyDevicePage } from '../tests/virtual-device/vocabulary.js';
import { FakeBridge } from '../tests/web/support/fake-bridge.js';

const RUNS = Number(process.env.BENCH_RUNS ?? 15);
const quiet = { debug() {}, info() {}, warn() {}, error() {} };

function icon(seed) {
  const bytes = new Uint8Array(360);
  for (let i = 0; i < 360; i++) bytes[i] = (i * 7 + seed * 13) & 0x7f;
  return bytes;
}

// 8 profiles of 2 pages, each page with 20 labels, its keys and knobs, and 6 icons; every profile an icon.
function deviceModel() {
  const model = new KeyboardModel({ maxPages: 4 });
  model.ram.profiles = Array.from({ length: 8 }, (_, p) => ({
    name: `Perfil${p}`,
    pages: Array.from({ length: 2 }, (_, g) => {
      const page = emptyDevicePage();
      page.labels = page.labels.map((_, i) => `P${p}G${g}K${i}`);
      page.keys = page.keys.map((_, i) => [i % 3, 4 + i]);
      page.rotary = page.rotary.map((_, i) => [i % 8, 0, i]);
      for (const slot of [0, 2, 4, 6, 8, 10]) page.icons[slot] = icon(p * 100 + g * 20 + slot);
      if (g === 0) page.icons[20] = icon(p);
      return page;
    }),
  }));
  model.flash = structuredClone(model.ram);
  return model;
}

// The interface side of one run of the program: the device link (client and bridge in front of the
// model), the store, the icon cache, the sync and the PC copy (the configuration kept in `config`).
function program(model, config) {
  const bridge = new FakeBridge({ model });
  const client = createDeviceClient({ bridge });
  let received = 0;
  client.onDeviceEvent('rx', () => { received += 1; });
  client.startConnectionRouting();
  const state = createStore();
  const cache = createIconCache({ client, state, log: quiet });
  const sync = createProfileSync({ client, state, log: quiet });
  const configBridge = {
    getConfig: async () => structuredClone(config.value),
    setConfig: async (patch) => { config.value = { ...config.value, ...structuredClone(patch) }; },
  };
  const mirror = createDeviceMirror({ config: createPageConfig(configBridge), state, cache, log: quiet });
  return { bridge, client, state, cache, sync, mirror, received: () => received };
}

// One connection as the connection start-up runs it; answers the lines each way, the time and the
// number of profiles read again. The copy is saved and the device unplugged afterwards.
async function connect(side) {
  const { bridge, client, state, cache, sync, mirror } = side;
  bridge.attach();
  await bridge.settle();
  state.store.connected = true;
  state.store.deviceInfo = bridge.info;
  const sentBefore = bridge.sent.length;
  const receivedBefore = side.received();
  const t0 = performance.now();
  const report = await client.getHashes();
  const reread = await sync.syncProfiles({ expected: report?.all ? report.per : null, iconOf: cache.iconOf });
  for (const p of reread) cache.dropProfileIcons(p);
  cache.dropIconsFrom(state.store.profiles.length);
  await cache.preloadAllIcons();
  const ms = performance.now() - t0;
  const result = { sent: bridge.sent.length - sentBefore, received: side.received() - receivedBefore, ms, reread: reread.length };
  await mirror.saveMirror();
  bridge.detach();
  state.store.connected = false;
  return result;
}

async function scenario() {
  const config = { value: {} };
  const model = deviceModel();
  const side = program(model, config);
  await side.mirror.loadMirror();
  const first = await connect(side);

  model.ram.profiles[5].pages[1].labels[3] = 'CAMBIO';
  const again = await connect(side);

  // A new start of the program: the model and its icons come from the PC copy.
  model.ram.profiles[2].pages[0].icons[4] = icon(999);
  const restarted = program(model, config);
  await restarted.mirror.loadMirror();
  const fromCopy = await connect(restarted);

  return { first, again, fromCopy };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const results = { first: [], again: [], fromCopy: [] };
for (let i = 0; i < RUNS; i++) {
  const r = await scenario();
  for (const key of Object.keys(results)) results[key].push(r[key]);
}

const label = { first: 'primera conexión', again: 'reconexión, 1 perfil cambiado', fromCopy: 'arranque con la copia del PC, 1 perfil cambiado' };
console.log(`profile-sync: 8 perfiles × 2 páginas, 13 iconos por perfil; mediana de ${RUNS} vueltas`);
for (const [key, runs] of Object.entries(results)) {
  const { sent, received, reread } = runs[0];
  console.log(`  ${label[key].padEnd(48)} perfiles leídos ${String(reread).padStart(2)}  líneas enviadas ${String(sent).padStart(4)}  recibidas ${String(received).padStart(5)}  ${median(runs.map((r) => r.ms)).toFixed(1).padStart(7)} ms`);
}

// The counts are the point of the benchmark: a sync that stops reusing profiles fails it.
const expected = { first: 8, again: 1, fromCopy: 1 };
for (const [key, runs] of Object.entries(results)) {
  if (runs.some((r) => r.reread !== expected[key])) {
    console.error(`profile-sync: ${label[key]}: se esperaban ${expected[key]} perfiles leídos`);
    process.exitCode = 1;
  }
}
