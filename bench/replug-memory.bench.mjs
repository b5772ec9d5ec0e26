// The page's memory across replugs: the real program in WebKit with the virtual keyboard on a pseudo-terminal
// streaming its ten screens; the keyboard unplugged and plugged in again, each time streaming until the page has
// asked for the mirror again and taken a run of screen sets. The web process's memory (PSS and its own anonymous
// memory, from smaps_rollup) every STEP replugs from FIRST to LAST, beside its floor measured in the same run: the
// same program with no device. What matters is after LAST against after FIRST (a page that keeps nothing of a
// connection stays within a few percent) and the growth a replug, fitted over every reading. The process's own
// anonymous memory is the figure to judge: PSS also moves as other processes start or end that share the same
// library pages (on a busy machine by tens of MiB within a run, with the anonymous memory unchanged).
//
// Each reading is a settled one: the page has ended the animations of the last replug (no leaving drawing left,
// two frames drawn), then the memory is read every READ_EVERY_MS until the last SETTLE readings lie within
// SETTLE_SPREAD of each other (their median is the reading), at most MAX_READS times (then the median of the last
// SETTLE, marked "unsettled"). The keyboard keeps streaming meanwhile, as it does for a user.
//
// TEKO_BENCH_SMAPS=1 also prints which kinds of mapping grew from FIRST to LAST (from /proc/<pid>/smaps).
// TEKO_BENCH_SETS sets the screen sets streamed a plug (0: the page asks for the mirror and nothing is streamed),
// to tell the connection's own cost from the streaming's.
import { readFileSync } from 'node:fs';
import { privateDisplay, median, memory, webProcess, sleep, fmt, screenStreamer, slope } from './support/rig.mjs';

const FIRST = Number(process.env.TEKO_BENCH_REPLUGS || 10);
const LAST = Number(process.env.TEKO_BENCH_REPLUGS_LAST || 60);
const STEP = Number(process.env.TEKO_BENCH_REPLUGS_STEP || 10);
const SETTLE = Number(process.env.TEKO_BENCH_SETTLE || 5);
const SETTLE_SPREAD = 0.01;
const READ_EVERY_MS = 1000;
const MAX_READS = Number(process.env.TEKO_BENCH_MAX_READS || 30);
const SMAPS = process.env.TEKO_BENCH_SMAPS === '1';
const SETS_PER_PLUG = Number(process.env.TEKO_BENCH_SETS ?? 10);
const SET_EVERY_MS = 150; // a new set of ten screens and its go line, about what the link carries

const x = await privateDisplay();
const { sandbox, openSession, waitFor, findWindows, windowPid } = await import('../tests/fullstack/support/teko.js');
const { DeviceBench } = await import('../tests/fullstack/support/devices.js');
const box = sandbox();
const bench = new DeviceBench();
bench.port('teclado', 'keyboard', 'KB1');
const session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
const streamer = screenStreamer(SET_EVERY_MS);
const stream = (kb) => streamer.start(kb);
const stop = () => streamer.stop();
const status = () => session.evalAsync('return await window.dalu.getStatus();').then((r) => r.ok);
let web = null;

// The live view has ended what a replug sets moving: no drawing still leaving the table, and two frames drawn
// after that.
const pageSettled = () => session.evalAsync(`
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  for (let i = 0; i < 600 && document.querySelector('.mesa-slot.sale'); i++) await frame();
  await frame();
  await frame();
  return !document.querySelector('.mesa-slot.sale');
`).then((r) => r.ok === true);

// Anonymous memory by kind of mapping, in KiB: the heap, the thread stacks' and arenas' small regions, and the
// larger regions by size (pixel buffers and the JavaScript heap live there).
function regions(pid) {
  const out = {};
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      const size = (Number.parseInt(head[2], 16) - Number.parseInt(head[1], 16)) / 1024;
      const name = head[3].trim();
      let kind;
      if (name === '[heap]') kind = '[heap]';
      else if (name.startsWith('[')) kind = name;
      else if (name) kind = name.includes('memfd') || name.startsWith('/dev/') ? name.replace(/\(deleted\)/, '').trim() : 'file';
      else if (size < 1024) kind = 'anon < 1 MiB';
      else if (size < 8 * 1024) kind = 'anon 1-8 MiB';
      else if (size < 64 * 1024) kind = 'anon 8-64 MiB';
      else kind = 'anon ≥ 64 MiB';
      current = out[kind] ??= { regions: 0, rss: 0, anon: 0 };
      current.regions += 1;
      continue;
    }
    const field = /^(Rss|Anonymous):\s+(\d+) kB/.exec(line);
    if (field && current) current[field[1] === 'Rss' ? 'rss' : 'anon'] += Number(field[2]);
  }
  return out;
}

// A settled reading of the web process's memory (MiB): see the top of the file.
async function settled() {
  const settledPage = await pageSettled();
  const pss = [];
  const anon = [];
  for (let n = 0; n < MAX_READS; n++) {
    await sleep(READ_EVERY_MS);
    const m = memory(web);
    pss.push(m.pss);
    anon.push(m.anon);
    if (pss.length < SETTLE) continue;
    const last = pss.slice(-SETTLE);
    const lastAnon = anon.slice(-SETTLE);
    const within = (list) => Math.max(...list) - Math.min(...list) <= SETTLE_SPREAD * median(list);
    if (within(last) && within(lastAnon)) return { pss: median(last), anon: median(lastAnon), settled: settledPage, reads: n + 1 };
  }
  return { pss: median(pss.slice(-SETTLE)), anon: median(anon.slice(-SETTLE)), settled: false, reads: MAX_READS };
}

let kb = null;
// Plugged in until the page has asked for the mirror, then streaming (when sets are streamed at all).
async function plugIn() {
  kb = await bench.plug('teclado');
  await waitFor(async () => (await status()) === 'connected', { what: 'connected', timeout: 60000 });
  await waitFor(() => kb.mirroring, { what: 'the page asks for the mirror', timeout: 60000 });
  if (SETS_PER_PLUG > 0) streamer.start(kb);
}

// Unplugged until the page has seen it go, plugged in again until the keyboard has streamed its run of sets.
async function replug() {
  streamer.stop();
  await bench.unplug('teclado');
  await waitFor(async () => (await status()) !== 'connected', { what: 'the page sees the keyboard go', timeout: 30000 });
  await plugIn();
  await waitFor(() => streamer.sent() >= SETS_PER_PLUG, { what: 'a run of screen sets', timeout: 60000, every: 20 });
}

try {
  const [win] = await findWindows();
  web = webProcess(await windowPid(win));
  await waitFor(() => session.exec('return document.readyState === "complete" && !!document.getElementById("connection-status-badge");'),
    { what: 'the page' });
  const noDevice = await settled();
  await plugIn();
  const readings = [];
  let firstRegions = null;
  let lastRegions = null;
  let done = 0;
  for (let at = FIRST; at <= LAST; at += STEP) {
    while (done < at) {
      await replug();
      done += 1;
    }
    const r = await settled();
    readings.push({ replugs: at, ...r });
    console.log(`  after ${String(at).padStart(3)} replugs: pss ${fmt(r.pss)} MiB, anon ${fmt(r.anon)} MiB` +
      `${r.settled ? '' : ' (unsettled)'} (${r.reads} reads)`);
    if (SMAPS && at === FIRST) firstRegions = regions(web);
    if (SMAPS) lastRegions = regions(web);
  }
  streamer.stop();
  await bench.unplug('teclado');
  await waitFor(async () => (await status()) !== 'connected', { what: 'the page sees the keyboard go', timeout: 30000 });
  const unplugged = await settled();
  const first = readings[0];
  const last = readings[readings.length - 1];
  console.log(`web process memory, keyboard ${SETS_PER_PLUG > 0 ? 'streaming' : 'plugged in, nothing streamed'}, settled readings (MiB)`);
  for (const kind of ['pss', 'anon']) {
    const perReplug = slope(readings.map((r) => ({ x: r.replugs, y: r[kind] })));
    console.log(`  ${kind.padEnd(4)} floor, no device ${fmt(noDevice[kind])}   after ${first.replugs} replugs ${fmt(first[kind])}   ` +
      `after ${last.replugs} ${fmt(last[kind])}   unplugged after that ${fmt(unplugged[kind])}   ` +
      `after ${last.replugs} x${fmt(last[kind] / first[kind], 3)} after ${first.replugs} (goal ≤ 1.05)   ` +
      `${fmt(perReplug * 1024, 0)} KiB a replug (fitted)   x${fmt(last[kind] / noDevice[kind], 2)} the floor`);
  }
  if (SMAPS && firstRegions && lastRegions) {
    console.log(`mappings that grew from ${first.replugs} to ${last.replugs} replugs (KiB)`);
    const kinds = new Set([...Object.keys(firstRegions), ...Object.keys(lastRegions)]);
    const rows = [...kinds].map((k) => {
      const a = firstRegions[k] ?? { regions: 0, rss: 0, anon: 0 };
      const b = lastRegions[k] ?? { regions: 0, rss: 0, anon: 0 };
      return { k, regions: `${a.regions}→${b.regions}`, rss: b.rss - a.rss, anon: b.anon - a.anon };
    }).filter((r) => Math.abs(r.rss) >= 256 || Math.abs(r.anon) >= 256).sort((p, q) => q.rss - p.rss);
    for (const r of rows) console.log(`  ${r.k.padEnd(40)} regions ${r.regions.padEnd(10)} rss ${fmt(r.rss, 0).padStart(7)}   anon ${fmt(r.anon, 0).padStart(7)}`);
  }
} finally {
  streamer.stop();
  await session.close();
  await bench.cleanup();
  box.cleanup();
  x.stop();
}
