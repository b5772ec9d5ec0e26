// The backup code's own cost, not the program's: the interface's modules run in node over a pseudo-terminal,
// without the web view, its painting or the backend between them and the keyboard, so its figures are far better
// than the real program's.
//
// Backup benchmarks:
//  1. over a pseudo-terminal at 115200 baud with the virtual keyboard holding 8 profiles × 4 pages with every
//     icon, its settings, device macros and a profile archive: the complete snapshot, the complete restore onto
//     a changed keyboard and the verification, each as time per device request beside its floor measured in
//     the same run through the same request queue: bare GET_STATE round trips;
//  2. `listDifferences` of two such documents (equal, and with a few differences) beside `JSON.stringify` of
//     both.
// Ratios only: the figures themselves depend on the machine.
import { performance } from 'node:perf_hooks';

import { createStore } from '../web/src/store.js';
import { createProfileSync } from '../web/src/profile-sync.js';
import { createArchive, encodeArchive, decodeArchive } from '../web/src/archive.js';
import { createBackup, listDifferences } from '../web/src/backup.js';
import { fullKeyboard as filledKeyboard, testIcon as icon } from '../tests/virtual-device/full-keyboard.js';
import { clientOverPty } from './support/pty-host.mjs';

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const FLOOR_TRIPS = 40;
const row = (name, value, unit) => console.log(`${name.padEnd(64)} ${value.toFixed(value < 10 ? 2 : 0).padStart(12)} ${unit}`);
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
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

  // Time per device request of `fn`, and the number of requests.
  const measure = async (fn) => {
    const before = link.sent();
    const t = performance.now();
    const result = await fn();
    const ms = performance.now() - t;
    return { ms, lines: link.sent() - before, result };
  };
  const floor = [];
  const per = { snapshot: [], restore: [], verify: [] };
  const lines = { snapshot: 0, restore: 0, verify: 0 };
  const trips = async () => {
    const m = await measure(async () => {
      for (let i = 0; i < FLOOR_TRIPS; i++) await client.getState();
    });
    floor.push(m.ms / m.lines);
  };
  let copy = null;
  const cycle = async () => {
    const snap = await measure(() => backup.takeSnapshot(null, { completo: true }));
    copy = snap.result;
    per.snapshot.push(snap.ms / snap.lines);
    lines.snapshot = snap.lines;
    changeEverything(model);
    await archive.writeArchive([]);
    await readDeviceConfig();
    const restore = await measure(() => backup.restoreBackup(copy, null, { completo: true }));
    per.restore.push(restore.ms / restore.lines);
    lines.restore = restore.lines;
    const verify = await measure(() => backup.verifyBackup(copy));
    if (verify.result.diferencias.length) throw new Error(`the restore left differences: ${verify.result.diferencias.slice(0, 3).join('; ')}`);
    if (JSON.stringify(model.dump()) !== original) throw new Error('the keyboard differs from what it was');
    per.verify.push(verify.ms / verify.lines);
    lines.verify = verify.lines;
  };
  // alternating which goes first, so neither always runs on a warmer link
  for (let r = 0; r < RUNS; r++) {
    if (r % 2) {
      await cycle();
      await trips();
    } else {
      await trips();
      await cycle();
    }
  }
  const base = median(floor);
  row('complete snapshot, 8 × 4 with every icon: device requests', lines.snapshot, 'lines');
  row('  time per request / bare GET_STATE round trip', median(per.snapshot) / base, '×');
  row('complete restore onto a changed keyboard: device requests', lines.restore, 'lines');
  row('  time per request / bare GET_STATE round trip', median(per.restore) / base, '×');
  row('verification: device requests', lines.verify, 'lines');
  row('  time per request / bare GET_STATE round trip', median(per.verify) / base, '×');

  await link.close();
  return copy;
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
  const floor = time(() => JSON.stringify(copy).length + JSON.stringify(twin).length);
  const equal = time(() => listDifferences(copy, twin));
  const three = time(() => listDifferences(copy, other));
  row('listDifferences of two equal documents / JSON.stringify of both', equal / floor, '×');
  row('listDifferences with three differences / JSON.stringify of both', three / floor, '×');
}

const copy = await overPty();
differences(copy);
