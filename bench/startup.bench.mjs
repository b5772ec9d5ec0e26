// Start-up and memory of the real program on a private X display, each figure beside its floor from the same
// run, medians of RUNS runs:
// - start to first paint: from the program's own process start (the kernel's start time, not the moment the
//   WebDriver server was launched) to the page's first contentful paint. The program is measured through
//   WebDriver only (its paint entries are read through the session); its floor is a bare WebKitGTK window
//   (bench/bare_webview.cpp) drawing one small page, with the same hardware-acceleration policy, through the same
//   WebDriver (the driver's hand-shake in both). The bare window started directly (it prints its own first
//   paint) is shown on its own, to tell how much of both figures the driver takes; it is no floor for the
//   program's figure.
// - the web process's memory (PSS from smaps_rollup, RSS beside it) with the window shown and no device,
//   the program started directly (no WebDriver attached); the floor is the bare window's web process.
// - the whole program hidden to the tray after being shown (closed with a window manager's close request, no
//   driver attached), beside the program started hidden.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { privateDisplay, median, memory, treeMemory, webProcess, startedAt, hasRenderNode, toolPath, sleep, fmt } from './support/rig.mjs';

const RUNS = Number(process.env.TEKO_BENCH_RUNS || 5);
const x = await privateDisplay();
const { sandbox, startTeko, openSession, findWindows, windowPid, waitFor, buildDir, run } = await import('../tests/fullstack/support/teko.js');
// A desktop whose panel shows tray icons, for the runs that hide the window to the tray (and the hidden start
// beside them): without one, closing minimises the window instead.
const { startDesktopBus } = await import('../tests/fullstack/support/desktop-bus.js');
const accel = hasRenderNode();

// The bare window: answers {paintMs, webPss, webRss} and ends it.
async function bareOnce() {
  const child = spawn(toolPath(buildDir, 'bare_webview'), accel ? [] : ['--no-accel'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const start = await waitFor(() => (child.pid ? startedAt(child.pid) : null), { what: 'bare window process' });
  const lines = createInterface({ input: child.stdout });
  // Its first paint, however long a busy machine makes it; a window that ends before it painted says so.
  const epoch = await new Promise((resolve, reject) => {
    lines.on('line', (l) => {
      const m = /^first_paint_epoch_ms=([\d.]+)/.exec(l);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code, signal) => reject(new Error(`the bare window ended (${signal ?? `code ${code}`}) before it painted`)));
  });
  await sleep(3000);
  const web = webProcess(child.pid);
  const mem = web ? memory(web) : { pss: NaN, rss: NaN };
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  return { paintMs: epoch - start, webPss: mem.pss, webRss: mem.rss };
}

// Start to first paint under WebDriver, of the program or (bare) of the bare window through the same driver:
// the driver's own hand-shake before the page loads counts in both.
async function paintOnce(bare = false) {
  const box = sandbox();
  const session = bare
    ? await openSession(box.env, accel ? [] : ['--no-accel'], { binary: toolPath(buildDir, 'bare_webview'), bridge: false })
    : await openSession(box.env);
  try {
    const paint = await waitFor(
      () =>
        session.exec(`const p = performance.getEntriesByType('paint');
          const e = p.find((x) => x.name === 'first-contentful-paint') || p.find((x) => x.name === 'first-paint');
          return e ? { at: performance.timeOrigin + e.startTime, nav: performance.timeOrigin } : null;`),
      { what: 'first paint' },
    );
    const [win] = await findWindows(bare ? 'bare webview' : undefined);
    const pid = await windowPid(win);
    const start = startedAt(pid);
    return { paintMs: paint.at - start, navMs: paint.nav - start, paintAfterNavMs: paint.at - paint.nav };
  } finally {
    await session.close();
    box.cleanup();
  }
}

// The program started directly, shown: its web process; then hidden to the tray: the whole program.
async function tekoMemoryOnce() {
  const box = sandbox();
  const bus = await startDesktopBus({ host: true });
  const t = startTeko({ ...box.env, ...bus.env });
  try {
    await bus.wait((s) => s.get === 'IsStatusNotifierHostRegistered', 'the program asking for a tray host');
    const win = await waitFor(async () => (await findWindows())[0], { what: 'the main window' });
    await sleep(3000);
    const web = webProcess(t.child.pid);
    const shown = web ? memory(web) : { pss: NaN, rss: NaN };
    const shownTree = treeMemory(t.child.pid);
    await run(toolPath(buildDir, 'x_close'), [win]);
    await waitFor(async () => (await findWindows()).length === 0, { what: 'hidden to the tray' });
    await sleep(6000); // the web processes end and the freed memory goes back
    const hidden = treeMemory(t.child.pid);
    return { webPss: shown.pss, webRss: shown.rss, shownTree, hidden };
  } finally {
    t.child.kill('SIGTERM');
    await t.exited;
    await bus.stop();
    box.cleanup();
  }
}

async function startedHiddenOnce() {
  const box = sandbox();
  const bus = await startDesktopBus({ host: true });
  const t = startTeko({ ...box.env, ...bus.env }, ['--hidden']);
  try {
    await sleep(3000);
    return treeMemory(t.child.pid);
  } finally {
    t.child.kill('SIGTERM');
    await t.exited;
    await bus.stop();
    box.cleanup();
  }
}

const bare = [];
const barePaint = [];
const paint = [];
const mem = [];
const hiddenStart = [];
try {
  for (let i = 0; i < RUNS; i++) {
    bare.push(await bareOnce());
    barePaint.push(await paintOnce(true));
    paint.push(await paintOnce());
    mem.push(await tekoMemoryOnce());
    hiddenStart.push(await startedHiddenOnce());
  }
} finally {
  x.stop();
}

const m = (list, f) => median(list.map(f));
const ratio = (a, b) => fmt(a / b, 2);
console.log(`hardware acceleration: ${accel ? 'render node present (default policy)' : 'no render node: off, in both'}; median of ${RUNS} runs`);
console.log(`start to first paint, both under WebDriver   teko ${fmt(m(paint, (p) => p.paintMs), 0).padStart(6)} ms   bare window ${fmt(m(barePaint, (b) => b.paintMs), 0).padStart(6)} ms   ` +
  `x${ratio(m(paint, (p) => p.paintMs), m(barePaint, (b) => b.paintMs))} (goal ≤ 1.10)`);
console.log(`  teko: process start to navigation ${fmt(m(paint, (p) => p.navMs), 0)} ms, navigation to first paint ${fmt(m(paint, (p) => p.paintAfterNavMs), 0)} ms`);
console.log(`  bare window: process start to navigation ${fmt(m(barePaint, (p) => p.navMs), 0)} ms, navigation to first paint ${fmt(m(barePaint, (p) => p.paintAfterNavMs), 0)} ms`);
console.log(`bare window started directly, no driver: start to first paint ${fmt(m(bare, (b) => b.paintMs), 0)} ms ` +
  '(the program is not measured without the driver: no ratio)');
console.log(`web process shown, no device teko PSS ${fmt(m(mem, (r) => r.webPss))} MiB (RSS ${fmt(m(mem, (r) => r.webRss))})   ` +
  `bare window PSS ${fmt(m(bare, (b) => b.webPss))} MiB (RSS ${fmt(m(bare, (b) => b.webRss))})`);
console.log(`whole program shown          PSS ${fmt(m(mem, (r) => r.shownTree.pss))} MiB (RSS ${fmt(m(mem, (r) => r.shownTree.rss))})`);
console.log(`hidden to the tray after shown PSS ${fmt(m(mem, (r) => r.hidden.pss))} MiB (RSS ${fmt(m(mem, (r) => r.hidden.rss))}, ` +
  `anonymous ${fmt(m(mem, (r) => r.hidden.anon))}, processes ${mem.at(-1).hidden.processes.join(' ')})   started hidden PSS ` +
  `${fmt(m(hiddenStart, (r) => r.pss))} MiB (RSS ${fmt(m(hiddenStart, (r) => r.rss))}, anonymous ${fmt(m(hiddenStart, (r) => r.anon))})`);
