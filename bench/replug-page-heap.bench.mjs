// What the page itself keeps of each connection: the whole page as the program starts it (startApplication) in a
// happy-dom document over the in-memory keyboard, the keyboard unplugged and plugged in again, each time until the
// page's connection work has ended (the store says connected, nothing in flight, no line sent for a while). The
// page's JavaScript heap after full collections every STEP replugs from FIRST to LAST, beside its floor measured in
// the same run: the same page settled with no device. A page that keeps nothing of a connection stays flat from
// FIRST to LAST; the web engine's own memory across replugs is what replug-memory.bench.mjs measures.
import v8 from 'node:v8';
import vm from 'node:vm';
import { installPage, settle } from '../tests/web/support/dom.js';
import { FakeBridge } from '../tests/web/support/fake-bridge.js';
import { KeyboardModel } from '../tests/virtual-device/vocabulary.js';
import { mergeConfig } from '../web/src/page-config.js';
import { fmt, sleep, slope } from './support/rig.mjs';

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const FIRST = Number(process.env.TEKO_BENCH_REPLUGS || 10);
const LAST = Number(process.env.TEKO_BENCH_REPLUGS_LAST || 60);
const STEP = Number(process.env.TEKO_BENCH_REPLUGS_STEP || 10);
const QUIET_CHECKS = 3; // the bridge quiet this many checks in a row ends a phase
const CHECK_MS = 50;

const window = installPage();
// No network here: the compatibility table's sources answer at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const quiet = () => {};
for (const level of ['log', 'info', 'warn', 'debug']) console[level] = quiet;
const bridge = new FakeBridge({ model: new KeyboardModel({ profiles: 2 }), port: '/dev/ttyV0' });
let stored = {};
bridge.close = () => {};
bridge.getConfig = async () => structuredClone(stored);
bridge.setConfig = async (patch) => {
  stored = mergeConfig(stored, patch);
  return structuredClone(stored);
};
window.dalu = bridge;
const { startApplication } = await import('../web/src/index.js');
const page = startApplication({ hostHasFeature: () => true });

// Until the store says `connected` and the bridge has been quiet (nothing in flight, nothing sent) for a few
// checks in a row: the page's timers (the PC copy's save) run in between.
async function phaseEnded(connected) {
  let quietFor = 0;
  let sent = bridge.sent.length;
  for (let n = 0; n < 2000 && quietFor < QUIET_CHECKS; n++) {
    await bridge.settle();
    await sleep(CHECK_MS);
    const still = bridge.inFlight === 0 && bridge.sent.length === sent && page.store.connected === connected;
    quietFor = still ? quietFor + 1 : 0;
    sent = bridge.sent.length;
  }
  if (quietFor < QUIET_CHECKS) throw new Error(`the page did not settle ${connected ? 'connected' : 'disconnected'}`);
}

// The heap after full collections, in MiB: collected until two readings in a row agree within 64 KiB.
async function retained() {
  let last = Infinity;
  for (let n = 0; n < 10; n++) {
    gc();
    await settle();
    const now = process.memoryUsage().heapUsed;
    if (Math.abs(now - last) < 64 * 1024) return now / 1048576;
    last = now;
  }
  return last / 1048576;
}

async function replug() {
  bridge.model = new KeyboardModel({ profiles: 2 });
  bridge.attach();
  await phaseEnded(true);
  bridge.detach();
  await phaseEnded(false);
}

await phaseEnded(false);
const floor = await retained();
const readings = [];
let done = 0;
let sentAt = 0;
for (let at = FIRST; at <= LAST; at += STEP) {
  while (done < at) {
    await replug();
    done += 1;
  }
  if (at === FIRST) sentAt = bridge.sent.length;
  readings.push({ replugs: at, heap: await retained() });
  process.stdout.write(`  after ${String(at).padStart(3)} replugs: heap ${fmt(readings.at(-1).heap, 2)} MiB\n`);
}
const first = readings[0];
const last = readings.at(-1);
const perReplug = slope(readings.map((r) => ({ x: r.replugs, y: r.heap })));
const lines = last.replugs > first.replugs ? (bridge.sent.length - sentAt) / (last.replugs - first.replugs) : NaN;
process.stdout.write(`page heap across replugs, after full collections (MiB), ${fmt(lines, 0)} lines sent a replug\n` +
  `  floor, no device ${fmt(floor, 2)}   after ${first.replugs} replugs ${fmt(first.heap, 2)}   after ${last.replugs} ${fmt(last.heap, 2)}   ` +
  `after ${last.replugs} x${fmt(last.heap / first.heap, 3)} after ${first.replugs} (goal ≤ 1.05)   ` +
  `${fmt(perReplug * 1024, 1)} KiB a replug (fitted)   x${fmt(last.heap / floor, 2)} the floor\n`);
process.exit(0);
