// The device link end to end in WebKit: a line the virtual keyboard sends on a pseudo-terminal (through socat,
// as the full-stack tests plug it) to the page's "serial:data" listener, which sends it straight back as a
// command, until the keyboard has it again: the round trip, timed on this process's clock alone (two processes'
// clocks are never compared). The floor: the same round trip over the same socat pseudo-terminal with its other
// end read and answered directly here. Latency p50/p99 per block of lines sent one at a time, median over the
// blocks; then a flood: how many lines a second the page takes from the real link, against the floor's rate; then
// paced floods of rising rates, up to the first one the page does not take whole (the bound drops lines).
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

function summary(blocks) {
  return {
    p50: median(blocks.map((b) => percentile(b, 50))),
    p99: median(blocks.map((b) => percentile(b, 99))),
    p99min: Math.min(...blocks.map((b) => percentile(b, 99))),
    p99max: Math.max(...blocks.map((b) => percentile(b, 99))),
  };
}

// The floor: socat's pseudo-terminal, its other end read here and each latency line written straight back.
async function floor() {
  const bench = new DeviceBench();
  const path = join(bench.dir, 'suelo');
  const socat = spawn('socat', ['STDIO', `pty,raw,echo=0,link=${path}`], { stdio: ['pipe', 'pipe', 'ignore'] });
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
  const output = new tty.WriteStream(openSync(path, 'r+'));
  const floodArrived = new Map();
  let pending = '';
  input.on('data', (chunk) => {
    const t = performance.now();
    pending += chunk.toString('latin1');
    let at;
    while ((at = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, at);
      pending = pending.slice(at + 1);
      if (line.startsWith('LAT:')) output.write(`ECO:${line}\n`);
      else floodArrived.set(line, t);
    }
  });
  // the echoes coming back to the keyboard's side
  const back = lineWaiter();
  let echoed = '';
  socat.stdout.on('data', (chunk) => {
    const t = performance.now();
    echoed += chunk.toString('latin1');
    let at;
    while ((at = echoed.indexOf('\n')) >= 0) {
      back.arrive(echoed.slice(0, at), t);
      echoed = echoed.slice(at + 1);
    }
  });
  const blocks = [];
  for (let b = 0; b < BLOCKS; b++) blocks.push(await block(b, (line) => socat.stdin.write(line + '\n'), back));
  // Flood.
  socat.stdin.write(Array.from({ length: FLOOD }, (_, i) => `FL:${i}\n`).join(''));
  await waitFor(() => floodArrived.has(`FL:${FLOOD - 1}`), { what: 'floor flood', every: 5 });
  // as the page's rate: from the first flood line read to the last
  const rate = (FLOOD - 1) / ((floodArrived.get(`FL:${FLOOD - 1}`) - floodArrived.get('FL:0')) / 1000);
  input.destroy();
  output.destroy();
  socat.kill('SIGTERM');
  await bench.cleanup();
  return { ...summary(blocks), rate };
}

// The echoes of the latency lines as they come back, each with its time; `next(line)` resolves on its echo.
function lineWaiter() {
  const waiting = new Map();
  return {
    arrive(line, t) {
      const done = waiting.get(line);
      if (done) {
        waiting.delete(line);
        done(t);
      }
    },
    next: (line) => new Promise((resolve) => waiting.set(`ECO:${line}`, resolve)),
  };
}

// One block: PER_BLOCK latency lines GAP_MS apart, each timed from its send to its echo.
async function block(b, send, back) {
  const trips = [];
  for (let i = 0; i < PER_BLOCK; i++) {
    const line = `LAT:${b}:${i}`;
    const echo = back.next(line);
    const t0 = performance.now();
    send(line);
    trips.push(echo.then((t) => t - t0));
    await sleep(GAP_MS);
  }
  return Promise.all(trips);
}

async function teko() {
  const box = sandbox();
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  const session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
  try {
    await session.exec(`window.__flood = { n: 0, last: 0 };
      window.dalu.onData((l) => {
        if (l.startsWith('LAT:')) window.dalu.sendCommand('ECO:' + l);
        else if (l.startsWith('FL:')) { const t = performance.now(); if (window.__flood.n++ === 0) window.__flood.first = t; window.__flood.last = t; }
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
    const back = lineWaiter();
    const onLine = kb._onHostLine.bind(kb);
    kb._onHostLine = (line) => {
      back.arrive(line, performance.now());
      onLine(line);
    };
    await waitFor(() => session.evalAsync('return await window.dalu.getStatus();').then((r) => r.ok === 'connected'), { what: 'connected' });
    await sleep(2000); // the page's own start-up reads settle
    const blocks = [];
    for (let b = 0; b < BLOCKS; b++) blocks.push(await block(b, (line) => kb.send(line), back));
    // Flood: as fast as socat takes them; counted until nothing more comes for a second.
    for (let i = 0; i < FLOOD; i++) kb.send(`FL:${i}`);
    const last = await floodSettled();
    // on the page's clock: from its first flood line to its last
    const rate = (last.n - 1) / ((last.last - last.first) / 1000);
    // Paced floods of rising rates: the highest the page takes whole, before the bound drops any line.
    const sweep = [];
    for (const perSecond of SWEEP_RATES) {
      await session.exec('window.__flood = { n: 0, last: 0 }; return true;');
      const total = perSecond * SWEEP_SECONDS;
      const start = performance.now();
      let sent = 0;
      while (sent < total) {
        const due = Math.min(total, Math.floor(((performance.now() - start) / 1000) * perSecond));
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
  console.log(`line → page → back to the keyboard, ${BLOCKS} blocks of ${PER_BLOCK} lines ${GAP_MS} ms apart (median of the blocks' percentiles)`);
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
