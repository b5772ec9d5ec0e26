// Idle wake-ups of the real program started hidden (to the tray), with no device and nothing to do, beside a
// bare GTK main loop process (bench/bare_gtk_loop.cpp) measured in the same run on the same private X display.
// A wake-up is a context switch of any thread of the process tree (voluntary and involuntary, from
// /proc/<pid>/task/<tid>/status) over a quiet window; the figure is their rate per second, the median of RUNS
// runs. Measured twice for the program: with no plugin installed, and with one plugin installed and idle (no
// action, read or test pending). The threads that woke most are listed by name. Goal: at most 10 per second.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';

import { privateDisplay, median, toolPath, sleep, fmt, processTree } from './support/rig.mjs';

const RUNS = Number(process.env.TEKO_BENCH_RUNS || 3);
const SETTLE_MS = Number(process.env.TEKO_BENCH_SETTLE_MS || 4000);
const WINDOW_MS = Number(process.env.TEKO_BENCH_WINDOW_MS || 10000);
const x = await privateDisplay();
const { sandbox, startTeko, waitFor, buildDir } = await import('../tests/fullstack/support/teko.js');

// Context switches of every thread of the tree below `root`, by thread name.
function switches(root) {
  const byThread = new Map();
  let total = 0;
  for (const pid of processTree(root)) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
        const n = [...status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)].reduce((a, m) => a + Number(m[1]), 0);
        const name = /^Name:\s+(.*)$/m.exec(status)?.[1] ?? tid;
        byThread.set(`${pid}/${tid}`, { name, n });
        total += n;
      } catch {
        // the thread ended
      }
    }
  }
  return { total, byThread };
}

// Wake-ups per second of the tree below `pid` over the window, and the threads that woke most.
async function rate(pid) {
  await sleep(SETTLE_MS);
  const before = switches(pid);
  const t0 = performance.now();
  await sleep(WINDOW_MS);
  const after = switches(pid);
  const seconds = (performance.now() - t0) / 1000;
  const top = [...after.byThread].map(([key, { name, n }]) => [name, n - (before.byThread.get(key)?.n ?? 0)])
    .filter(([, d]) => d > 0).sort((a, b) => b[1] - a[1]).slice(0, 4)
    .map(([name, d]) => `${name} ${fmt(d / seconds)}`);
  return { perSecond: (after.total - before.total) / seconds, top };
}

async function floorOnce() {
  const child = spawn(toolPath(buildDir, 'bare_gtk_loop'), [], { stdio: 'ignore' });
  try {
    return await rate(child.pid);
  } finally {
    child.kill('SIGTERM');
  }
}

async function tekoOnce({ plugin }) {
  const box = sandbox();
  if (plugin) {
    const dir = join(box.dataDir, 'plugins', 'lamp');
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, 'plugin.json'), JSON.stringify({
      id: 'lamp', name: 'Lámpara', apiVersion: 2, request: { base: 'http://127.0.0.1:9' },
      actions: [{ op: 'vol', label: 'Volumen', targets: ['turn'], step: 1, coalesce: { ms: 300 }, request: { path: '/vol' } }],
      views: [{ op: 'temp', label: 'T', request: { path: '/temp' }, value: '{{response.temp}}' }],
    }));
  }
  const teko = startTeko(box.env, ['--hidden']);
  try {
    // Started once its plugins folder and configuration are there.
    await waitFor(() => existsSync(join(box.dataDir, 'plugins')), { what: 'the program\'s start', timeout: 30000 });
    return await rate(teko.child.pid);
  } finally {
    teko.child.kill('SIGTERM');
    await teko.exited;
    box.cleanup();
  }
}

const results = { floor: [], none: [], plugin: [] };
const tops = {};
try {
  for (let i = 0; i < RUNS; i++) {
    for (const [key, once] of [['floor', floorOnce], ['none', () => tekoOnce({ plugin: false })], ['plugin', () => tekoOnce({ plugin: true })]]) {
      const r = await once();
      results[key].push(r.perSecond);
      tops[key] = r.top;
    }
  }
} finally {
  x.stop();
}
const m = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
console.log(`idle wake-ups per second, hidden, no device (median of ${RUNS} runs of ${WINDOW_MS / 1000} s):`);
console.log(`  bare GTK main loop (floor)       ${fmt(m.floor)}   [${tops.floor.join(', ')}]`);
console.log(`  program, no plugin               ${fmt(m.none)}   [${tops.none.join(', ')}]`);
console.log(`  program, one idle plugin         ${fmt(m.plugin)}   [${tops.plugin.join(', ')}]`);
console.log(`  program above the floor: ${fmt(m.none - m.floor)} / ${fmt(m.plugin - m.floor)} per second (goal: at most 10 per second)`);
