// Macro benchmarks:
//  1. over a pseudo-terminal at 115200 baud with the virtual keyboard: the first full upload of 64 macros
//     (device lines and time), then `syncAllMacrosToDevice` with the same 64 macros already on the keyboard,
//     beside its floor measured in the same run: 64 bare GET_MACRO round trips (the skip path reads each slot
//     once and should cost no more than those reads);
//  2. `encodeMacroStore` + `decodeMacroStore` of 200 macros beside `JSON.stringify` + `JSON.parse` of the list.
import { performance } from 'node:perf_hooks';

import { createStore } from '../web/src/store.js';
import { createMacroModel } from '../web/src/macro-model.js';
import { encodeMacroStore, decodeMacroStore } from '../web/src/macro-store.js';
import { KeyboardModel } from '../tests/virtual-device/vocabulary.js';
import { clientOverPty } from './support/pty-host.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const row = (name, value, unit) => console.log(`${name.padEnd(64)} ${value.toFixed(value < 10 ? 2 : 0).padStart(12)} ${unit}`);
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

// 64 macros of a few steps each, every one the keyboard can run alone.
function macroList() {
  return Array.from({ length: 64 }, (_, id) => ({
    id,
    name: `Macro ${id}`,
    actions: [
      { type: 'hotkey', modifier: 1, keycode: 4 + (id % 26) },
      { type: 'delay', ms: 50 + id },
      { type: 'mouse_click', button: 'left', count: 2 },
      { type: 'text', text: `Hola ${id}` },
    ],
  }));
}

async function overPty() {
  const model = new KeyboardModel();
  const link = await clientOverPty(model);
  const { client, info } = link;
  const state = createStore();
  state.store.connected = true;
  state.store.deviceInfo = info;
  let doc = { macros: macroList() };
  const config = {
    load: async () => structuredClone(doc),
    get: () => doc,
    patch: async (changes) => {
      doc = { ...doc, ...structuredClone(changes) };
      return true;
    },
  };
  const macros = createMacroModel({ config, state, client, log: { info() {} } });

  const t0 = performance.now();
  await macros.syncAllMacrosToDevice();
  const firstMs = performance.now() - t0;
  const held = model.ram.macros.filter((s) => s.length).length;
  if (held !== 64) throw new Error(`the first upload left ${held} of 64 slots filled`);
  row('first upload of 64 macros: commands sent', link.sent(), 'lines');
  row('first upload of 64 macros: time', firstMs, 'ms');

  const floor = [];
  const skip = [];
  const reads = async () => {
    const t = performance.now();
    for (let id = 0; id < 64; id++) await client.getMacro(id);
    floor.push(performance.now() - t);
  };
  const pass = async () => {
    const before = link.sent();
    const t = performance.now();
    await macros.syncAllMacrosToDevice();
    skip.push(performance.now() - t);
    if (link.sent() - before !== 64) throw new Error(`the pass over equal slots sent ${link.sent() - before} commands, not 64`);
  };
  // alternating which goes first, so neither always runs on a warmer link
  for (let r = 0; r < RUNS; r++) {
    if (r % 2) {
      await pass();
      await reads();
    } else {
      await reads();
      await pass();
    }
  }
  row('64 bare GET_MACRO round trips (floor), median', median(floor), 'ms');
  row('syncAllMacrosToDevice, 64 macros already equal, median', median(skip), 'ms');
  row('  ratio to the floor', median(skip) / median(floor), '×');

  await link.close();
}

async function storeCodec() {
  const list = Array.from({ length: 200 }, (_, id) => ({
    id,
    name: `Macro número ${id}`,
    actions: Array.from({ length: 6 }, (_, i) => (i % 2
      ? { type: 'delay', ms: 20 * i }
      : { type: 'hotkey', modifier: i, keycode: 4 + ((id + i) % 26), count: 1, gap: 20 })),
  }));
  const rounds = 20;
  await decodeMacroStore(await encodeMacroStore(list)); // warm-up
  let t = performance.now();
  let size = 0;
  for (let i = 0; i < rounds; i++) {
    const blob = await encodeMacroStore(list);
    size = blob.length;
    const back = await decodeMacroStore(blob);
    if (back.length !== 200) throw new Error('the store lost macros');
  }
  const codecMs = (performance.now() - t) / rounds;
  t = performance.now();
  let jsonSize = 0;
  for (let i = 0; i < rounds; i++) {
    const text = JSON.stringify(list);
    jsonSize = text.length;
    if (JSON.parse(text).length !== 200) throw new Error('JSON lost macros');
  }
  const jsonMs = (performance.now() - t) / rounds;
  row('JSON.stringify + JSON.parse of 200 macros (floor)', jsonMs, 'ms');
  row('encodeMacroStore + decodeMacroStore of 200 macros', codecMs, 'ms');
  row('  ratio to the floor', codecMs / jsonMs, '×');
  row('  blob size / JSON text size', (100 * size) / jsonSize, '%');
}

await overPty();
await storeCodec();
