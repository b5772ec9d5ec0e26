// The backup code's own cost, not the program's: the interface's modules run in node over a pseudo-terminal,
// without the web view, its painting or the backend between them and the keyboard, so its figures are far better
// than the real program's.
//
// Backup benchmarks:
//  1. over a pseudo-terminal at 115200 baud with the virtual keyboard holding 8 profiles × 4 pages with every
//     icon, its settings, device macros and a profile archive: the complete snapshot, the complete restore onto
//     a changed keyboard and the verification, each as time per device request beside its floor measured in
//     the same run over the same terminal: the very lines that task exchanged, replayed bare (each written, then
//     the keyboard's recorded lines after it awaited on the terminal's events and compared) from the state the
//     keyboard had when the task began;
//  2. `listDifferences` of two such documents (equal, and with a few differences) beside a bare walk of both
//     that compares every value with its twin and counts the leaves that differ.
// Each side's least time of the runs (what the machine's other work added least to); the ratios are what counts,
// the times themselves depend on the machine.
import { performance } from 'node:perf_hooks';
import { isDeepStrictEqual } from 'node:util';
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';

import { createStore } from '../web/src/store.js';
import { createProfileSync } from '../web/src/profile-sync.js';
import { createArchive, encodeArchive, decodeArchive } from '../web/src/archive.js';
import { createBackup, listDifferences } from '../web/src/backup.js';
import { fullKeyboard as filledKeyboard, testIcon as icon } from '../tests/virtual-device/full-keyboard.js';
import { clientOverPty } from './support/pty-host.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const row = (name, value, unit) => console.log(`${name.padEnd(64)} ${value.toFixed(value < 10 ? 2 : 0).padStart(12)} ${unit}`);
// Before each timed part, the garbage of what came before it is collected, so neither side pays for the other's.
setFlagsFromString('--expose-gc');
const collectGarbage = runInNewContext('gc');
const quiet = { debug() {}, info() {}, warn() {}, error() {}, log() {} };

// The full keyboard, saved to its flash.
function fullKeyboard() {
  const model = filledKeyboard();
  model.flash = structuredClone(model.ram);
  return model;
}

// What a restore has to put back: fewer profiles, other texts and icons, settings, macros, an empty archive.
function changeEverything(model) {
  for (let p = 7; p >= 5; p--) model.handle(`DEL_PROFILE:${p}`);
  model.ram.profiles[0].pages.splice(2);
  model.ram.profiles[1].name = 'Otro';
  model.ram.profiles[2].pages[1].labels[3] = 'Cambio';
  model.ram.profiles[3].pages[0].icons[5] = null;
  model.ram.profiles[4].pages[2].icons[7] = icon(999);
  Object.assign(model.ram.settings, { timeout: 1, intro: 0, helpExit: 0, rotInvert: 0, demoAuto: 0, animSpeed: [200, 65, 200, 140, 100] });
  model.ram.macros[3] = [];
  model.ram.macros[7] = [{ type: 1, a: 9, b: 0, repeat: 1, gap: 0 }];
}

async function overPty() {
  const model = fullKeyboard();
  const link = await clientOverPty(model);
  const { client, bridge, info } = link;
  const state = createStore();
  state.store.connected = true;
  state.store.deviceInfo = info;
  let doc = { macrosOnDevice: [3, 7] };
  const config = {
    load: async () => structuredClone(doc),
    get: () => doc,
    patch: async (changes) => {
      doc = { ...doc, ...structuredClone(changes) };
      return true;
    },
  };
  const sync = createProfileSync({ client, state, log: quiet });
  const readDeviceConfig = () => sync.syncProfiles();
  await readDeviceConfig();
  let backup = null;
  const archive = createArchive({ client, state, readDeviceConfig, withPage: sync.withPage, writeProfilePages: (...a) => backup.writeProfilePages(...a) });
  backup = createBackup({
    client, state, readDeviceConfig, withPage: sync.withPage, bridge: () => bridge, config,
    archive: { ...archive, encodeArchive, decodeArchive },
  });
  const archived = [{ uid: 'aaaaaaaaaaaa', rev: 1, savedAt: '2026-01-01T00:00:00.000Z', name: 'Viejo', data: { name: 'Viejo', pageCount: 1, pages: [] } }];
  await archive.writeArchive(archived);
  model.flash = structuredClone(model.ram);
  const original = JSON.stringify(model.dump());

  // Each task beside its floor: the keyboard brought to the state the task began from and the task's own traffic
  // replayed bare over the same terminal, which must leave the keyboard as the task left it. Every other run
  // replays the trace of the run before first (the keyboard begins each run in the same state), so neither side
  // always runs second.
  const tasks = ['snapshot', 'restore', 'verify'];
  const teko = Object.fromEntries(tasks.map((k) => [k, []]));
  const floor = Object.fromEntries(tasks.map((k) => [k, []]));
  const requests = {};
  const last = {};
  const replay = async (name, { trace, after }) => {
    collectGarbage();
    floor[name].push((await link.replay(trace)) / trace.writes.length);
    if (!isDeepStrictEqual(link.saveState(), after)) throw new Error(`the replay of the ${name} left the keyboard otherwise than the task`);
  };
  const timed = async (name, run, fn) => {
    const before = link.saveState();
    const earlier = last[name];
    const replayFirst = run % 2 === 1 && earlier && isDeepStrictEqual(earlier.before, before);
    if (replayFirst) {
      await replay(name, earlier);
      link.loadState(before);
    }
    const stop = link.record();
    collectGarbage();
    const t = performance.now();
    const result = await fn();
    const ms = performance.now() - t;
    const trace = stop();
    teko[name].push(ms / trace.writes.length);
    (requests[name] ??= new Set()).add(trace.writes.length);
    last[name] = { before, trace, after: link.saveState() };
    if (!replayFirst) {
      link.loadState(before);
      await replay(name, last[name]);
    }
    return result;
  };
  let copy = null;
  for (let r = 0; r < RUNS; r++) {
    copy = await timed('snapshot', r, () => backup.takeSnapshot(null, { completo: true }));
    changeEverything(model);
    await archive.writeArchive([]);
    await readDeviceConfig();
    await timed('restore', r, () => backup.restoreBackup(copy, null, { completo: true }));
    const verified = await timed('verify', r, () => backup.verifyBackup(copy));
    if (verified.diferencias.length) throw new Error(`the restore left differences: ${verified.diferencias.slice(0, 3).join('; ')}`);
    if (JSON.stringify(model.dump()) !== original) throw new Error('the keyboard differs from what it was');
  }
  const words = {
    snapshot: 'complete snapshot, 8 × 4 with every icon',
    restore: 'complete restore onto a changed keyboard',
    verify: 'verification',
  };
  for (const name of tasks) {
    const t = Math.min(...teko[name]);
    const f = Math.min(...floor[name]);
    row(`${words[name]}: device requests`, Math.max(...requests[name]), 'lines');
    row('  time per request, backup code', t, 'ms');
    row('  time per request, bare replay of the same lines', f, 'ms');
    row('  backup code / bare replay', t / f, '×');
  }

  await link.close();
  return copy;
}

// The least any comparison of two documents costs: both walked together, every value of one compared with the
// same value of the other, and the leaves that differ counted (all of them: a list of differences stops at none).
function differingLeaves(a, b) {
  if (a === b) return 0;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return 1;
  let n = 0;
  if (Array.isArray(a) && Array.isArray(b)) {
    const common = Math.min(a.length, b.length);
    for (let i = 0; i < common; i++) n += differingLeaves(a[i], b[i]);
    return n + Math.max(a.length, b.length) - common;
  }
  for (const k in a) n += differingLeaves(a[k], b[k]);
  for (const k in b) if (!(k in a)) n += 1;
  return n;
}

function differences(copy) {
  const other = structuredClone(copy);
  other.profiles[1].name = 'Otro';
  other.profiles[2].pages[1].labels[3] = 'Cambio';
  other.profiles[4].pages[2].icons['7'] = 'ff'.repeat(360);
  const rounds = 50;
  const time = (fn) => {
    fn(); // warm-up
    const t = performance.now();
    for (let i = 0; i < rounds; i++) fn();
    return (performance.now() - t) / rounds;
  };
  if (listDifferences(copy, structuredClone(copy)).length) throw new Error('equal documents differ');
  if (listDifferences(copy, other).length !== 3) throw new Error('the three differences were not all found');
  const twin = structuredClone(copy);
  if (differingLeaves(copy, twin) !== 0 || differingLeaves(copy, other) !== 3) throw new Error('the bare walk miscounts');
  const equal = time(() => listDifferences(copy, twin)) / time(() => differingLeaves(copy, twin));
  const three = time(() => listDifferences(copy, other)) / time(() => differingLeaves(copy, other));
  row('listDifferences of two equal documents / bare walk of both', equal, '×');
  row('listDifferences with three differences / bare walk of both', three, '×');
}

const copy = await overPty();
differences(copy);
