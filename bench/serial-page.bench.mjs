// The device link end to end in WebKit: a line the virtual keyboard sends on a pseudo-terminal (through socat,
// as the full-stack tests plug it) until the page's "serial:data" listener runs, against the same socat
// pseudo-terminal read directly (the floor). Latency p50/p99 per block of lines sent one at a time, median over
// the blocks; then a flood: how many lines a second the page takes from the real link, against the floor's rate;
// then paced floods of rising rates, up to the first one the page does not take whole (the bound drops lines).
import { spawn } from 'node:child_process';
import { openSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import tty from 'node:tty';

import { privateDisplay, median, percentile, sleep, fmt } from './support/rig.mjs';

const BLOCKS = Number(process.env.TEKO_BENCH_RUNS || 12);
const PER_BLOCK = 100;
const GAP_MS = 8;
const FLOOD = 20000;
const SWEEP_RATES = [1000, 2000, 5000, 10000, 20000, 50000, 100000];
const SWEEP_SECONDS = 3;

const x = await privateDisplay();
const { sandbox, openSession, waitFor } = await import('../tests/fullstack/support/teko.js');
const { DeviceBench } = await import('../tests/fullstack/support/devices.js');
const wall = () => performance.timeOrigin + performance.now();

function summary(blocks) {
  return {
    p50: median(blocks.map((b) => percentile(b, 50))),
    p99: median(blocks.map((b) => percentile(b, 99))),
    p99min: Math.min(...blocks.map((b) => percentile(b, 99))),
    p99max: Math.max(...blocks.map((b) => percentile(b, 99))),
  };
}

// The floor: socat's pseudo-terminal, its other end read here.
async function floor() {
  const bench = new DeviceBench();
  const path = join(bench.dir, 'suelo');
  const socat = spawn('socat', ['STDIO', `pty,raw,echo=0,link=${path}`], { stdio: ['pipe', 'ignore', 'ignore'] });
  await waitFor(() => {
    try {
      closeSync(openSync(path, 'r'));
      return true;
    } catch {
      return false;
    }
  }, { what: 'socat pty' });
  const fd = openSync(path, 'r+');
  const input = new tty.ReadStream(fd);
  input.setRawMode(true);
  const arrived = new Map();
  let pending = '';
  input.on('data', (chunk) => {
    const t = wall();
    pending += chunk.toString('latin1');
    let at;
    while ((at = pending.indexOf('\n')) >= 0) {
      arrived.set(pending.slice(0, at), t);
      pending = pending.slice(at + 1);
    }
  });
  const blocks = [];
  for (let b = 0; b < BLOCKS; b++) {
    const sent = new Map();
    for (let i = 0; i < PER_BLOCK; i++) {
      const line = `LAT:${b}:${i}`;
      sent.set(line, wall());
      socat.stdin.write(line + '\n');
      await sleep(GAP_MS);
    }
    await waitFor(() => [...sent.keys()].every((l) => arrived.has(l)), { what: 'floor lines' });
    blocks.push([...sent].map(([l, t]) => arrived.get(l) - t));
  }
  // Flood.
  const t0 = wall();
  socat.stdin.write(Array.from({ length: FLOOD }, (_, i) => `FL:${i}\n`).join(''));
  await waitFor(() => arrived.has(`FL:${FLOOD - 1}`), { what: 'floor flood', every: 5 });
  const rate = FLOOD / ((arrived.get(`FL:${FLOOD - 1}`) - t0) / 1000);
  input.destroy();
  socat.kill('SIGTERM');
  await bench.cleanup();
  return { ...summary(blocks), rate };
}

async function teko() {
  const box = sandbox();
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  const session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
  try {
    await session.exec(`window.__lat = new Map(); window.__flood = { n: 0, last: 0 };
      window.dalu.onData((l) => {
        const t = performance.timeOrigin + performance.now();
        if (l.startsWith('LAT:')) window.__lat.set(l, t);
        else if (l.startsWith('FL:')) { window.__flood.n++; window.__flood.last = t; }
      });
      return true;`);
    // The page's flood count once nothing more has come for a second.
    const floodSettled = async () => {
      let last = { n: -1 };
      for (;;) {
        await sleep(1000);
        const now = await session.exec('return { ...window.__flood };');
        if (now.n === last.n) return last;
        last = now;
      }
    };
    const kb = await bench.plug('teclado');
    await waitFor(() => session.evalAsync('return await window.dalu.getStatus();').then((r) => r.ok === 'connected'), { what: 'connected' });
    await sleep(2000); // the page's own start-up reads settle
    const blocks = [];
    for (let b = 0; b < BLOCKS; b++) {
      const sent = new Map();
      for (let i = 0; i < PER_BLOCK; i++) {
        const line = `LAT:${b}:${i}`;
        sent.set(line, wall());
        kb.send(line);
        await sleep(GAP_MS);
      }
      const got = await waitFor(async () => {
        const seen = await session.exec(`return Object.fromEntries([...window.__lat].filter(([l]) => l.startsWith('LAT:${b}:')));`);
        return Object.keys(seen).length === PER_BLOCK ? seen : null;
      }, { what: `block ${b}` });
      blocks.push([...sent].map(([l, t]) => got[l] - t));
    }
    // Flood: as fast as socat takes them; counted until nothing more comes for a second.
    const t0 = wall();
    for (let i = 0; i < FLOOD; i++) kb.send(`FL:${i}`);
    const last = await floodSettled();
    const rate = last.n / ((last.last - t0) / 1000);
    // Paced floods of rising rates: the highest the page takes whole, before the bound drops any line.
    const sweep = [];
    for (const perSecond of SWEEP_RATES) {
      await session.exec('window.__flood = { n: 0, last: 0 }; return true;');
      const total = perSecond * SWEEP_SECONDS;
      const start = wall();
      let sent = 0;
      while (sent < total) {
        const due = Math.min(total, Math.floor(((wall() - start) / 1000) * perSecond));
        for (; sent < due; sent++) kb.send(`FL:${sent}`);
        await sleep(5);
      }
      const seen = await floodSettled();
      sweep.push({ perSecond, total, arrived: seen.n });
      if (seen.n < total) break;
    }
    return { ...summary(blocks), rate, floodArrived: last.n, sweep };
  } finally {
    await session.close();
    await bench.cleanup();
    box.cleanup();
  }
}

try {
  const f = await floor();
  const t = await teko();
  console.log(`line → page event, ${BLOCKS} blocks of ${PER_BLOCK} lines ${GAP_MS} ms apart (median of the blocks' percentiles)`);
  console.log(`  teko (WebKit, real link)  p50 ${fmt(t.p50, 2).padStart(7)} ms   p99 ${fmt(t.p99, 2).padStart(7)} ms  (blocks' p99 ${fmt(t.p99min, 2)}–${fmt(t.p99max, 2)})`);
  console.log(`  bare pseudo-terminal      p50 ${fmt(f.p50, 2).padStart(7)} ms   p99 ${fmt(f.p99, 2).padStart(7)} ms  (blocks' p99 ${fmt(f.p99min, 2)}–${fmt(f.p99max, 2)})`);
  console.log(`  p99 x${fmt(t.p99 / f.p99, 2)} the floor (goal ≤ 3), p50 x${fmt(t.p50 / f.p50, 2)}`);
  console.log(`flood of ${FLOOD} lines: page took ${t.floodArrived} at ${fmt(t.rate, 0)} lines/s   bare pseudo-terminal ${fmt(f.rate, 0)} lines/s`);
  const whole = t.sweep.filter((r) => r.arrived === r.total).at(-1);
  console.log(`paced floods of ${SWEEP_SECONDS} s: ${t.sweep.map((r) => `${r.perSecond}/s → ${r.arrived} of ${r.total}`).join(', ')}`);
  console.log(`  the page takes ${whole ? `${whole.perSecond} lines/s` : 'no tried rate'} whole (x${fmt((whole?.perSecond ?? 0) / f.rate, 3)} the bare pseudo-terminal's ${fmt(f.rate, 0)} lines/s)`);
} finally {
  x.stop();
}
