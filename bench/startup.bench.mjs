// Start-up and memory of the real program under a virtual X display (started by xvfb-run when DISPLAY is
// not set): cold start until the interface's first paint, and the resident memory of the whole program
// (the shell and every web view process below it) with the window shown, after hiding it to the tray, and
// when started hidden. One run of the program per figure set.
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

if (!process.env.DISPLAY) {
  const r = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
  });
  process.exit(r.status ?? 1);
}

const { sandbox, startTeko, openSession, findWindows, windowPid, waitFor, sleep } = await import(
  '../tests/fullstack/support/teko.js'
);

// Every process below `root`, itself included.
function processTree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(children.get(p) || []));
  }
  return out;
}

function memoryOf(root) {
  let rss = 0;
  let pss = 0;
  const names = [];
  for (const pid of processTree(root)) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      rss += Number((status.match(/VmRSS:\s+(\d+)/) || [0, 0])[1]);
      const roll = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      pss += Number((roll.match(/^Pss:\s+(\d+)/m) || [0, 0])[1]);
      names.push(readFileSync(`/proc/${pid}/comm`, 'utf8').trim());
    } catch {
      // gone meanwhile
    }
  }
  return { rssMiB: +(rss / 1024).toFixed(1), pssMiB: +(pss / 1024).toFixed(1), processes: names };
}

const results = {};

// 1. Cold start to first paint, memory shown and hidden to the tray.
{
  const box = sandbox();
  const t0 = Date.now();
  const session = await openSession(box.env);
  try {
    const paint = await waitFor(
      () =>
        session.exec(`const p = performance.getEntriesByType('paint');
          const e = p.find((x) => x.name === 'first-contentful-paint') || p.find((x) => x.name === 'first-paint');
          return e ? { name: e.name, at: performance.timeOrigin + e.startTime, nav: performance.timeOrigin } : null;`),
      { what: 'first paint' },
    );
    results.firstPaint = { ms: Math.round(paint.at - t0), entry: paint.name, pageLoadAfterLaunchMs: Math.round(paint.nav - t0) };
    const [win] = await findWindows();
    const pid = await windowPid(win);
    await sleep(2000);
    results.shown = memoryOf(pid);
    await session.exec('window.dalu.close(); return true;').catch(() => {});
    await waitFor(async () => (await findWindows()).length === 0, { what: 'hide' });
    await sleep(4000);
    results.hiddenAfterShow = memoryOf(pid);
    process.kill(pid, 'SIGTERM');
  } finally {
    await session.close();
    box.cleanup();
  }
}

// 2. Started hidden (as with the session's autostart entry): no web view at all.
{
  const box = sandbox();
  const t = startTeko(box.env, ['--hidden']);
  try {
    await sleep(3000);
    results.startedHidden = memoryOf(t.child.pid);
  } finally {
    t.child.kill('SIGTERM');
    await t.exited;
    box.cleanup();
  }
}

console.log(JSON.stringify(results, null, 2));
console.log(
  `startup_first_paint_ms=${results.firstPaint.ms} rss_shown_mib=${results.shown.rssMiB} pss_shown_mib=${results.shown.pssMiB} ` +
    `rss_hidden_mib=${results.hiddenAfterShow.rssMiB} pss_hidden_mib=${results.hiddenAfterShow.pssMiB} ` +
    `rss_started_hidden_mib=${results.startedHidden.rssMiB}`,
);
