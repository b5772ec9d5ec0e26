// What the benchmarks that run the real program share: a private X display (the server picks a free number
// itself and tells it through -displayfd, so two runs never race for one), process memory from /proc, the
// program's web process, process start times on the wall clock, medians.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
}

// Least-squares slope of y over x.
export function slope(points) {
  const n = points.length;
  const mx = points.reduce((s, p) => s + p.x, 0) / n;
  const my = points.reduce((s, p) => s + p.y, 0) / n;
  const sxy = points.reduce((s, p) => s + (p.x - mx) * (p.y - my), 0);
  const sxx = points.reduce((s, p) => s + (p.x - mx) ** 2, 0);
  return sxx > 0 ? sxy / sxx : NaN;
}

export function percentile(list, p) {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))] : NaN;
}

// Starts Xvfb on a display of its own choosing and sets DISPLAY for this process and its children.
export async function privateDisplay(screen = '1920x1080x24') {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended')));
  });
  process.env.DISPLAY = `:${number}`;
  return {
    display: process.env.DISPLAY,
    stop: () => {
      xvfb.kill('SIGTERM');
    },
  };
}

function stat(pid) {
  const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return s.slice(s.lastIndexOf(')') + 2).split(' ');
}

// Every live process below `root`, itself included.
export function processTree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const [state, ppid] = stat(name);
      if (state === 'Z') continue;
      if (!children.has(Number(ppid))) children.set(Number(ppid), []);
      children.get(Number(ppid)).push(Number(name));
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

export const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// Resident and proportional memory of one process, in MiB.
export function memory(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const roll = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (re) => Number((roll.match(re) || [0, 0])[1]) / 1024;
    return {
      rss: Number((status.match(/VmRSS:\s+(\d+)/) || [0, 0])[1]) / 1024,
      pss: kb(/^Pss:\s+(\d+)/m),
      // Memory only this process holds and the system cannot take back without swapping it: its anonymous pages
      // (file pages of libraries, clean, count in PSS but are dropped under pressure).
      anon: kb(/^Anonymous:\s+(\d+)/m),
    };
  } catch {
    return { rss: 0, pss: 0, anon: 0 };
  }
}

// The whole tree's memory, in MiB.
export function treeMemory(root) {
  let rss = 0;
  let pss = 0;
  let anon = 0;
  const names = [];
  for (const pid of processTree(root)) {
    const m = memory(pid);
    rss += m.rss;
    pss += m.pss;
    anon += m.anon;
    names.push(comm(pid));
  }
  return { rss, pss, anon, processes: names };
}

// The web content process below `root` (WebKit names it "WebKitWebProces").
export function webProcess(root) {
  return processTree(root).find((p) => comm(p).startsWith('WebKitWebProc')) ?? null;
}

// When `pid` started, on the wall clock (ms since the epoch), to the kernel's clock tick (10 ms).
export function startedAt(pid) {
  const ticks = Number(stat(pid)[19]);
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const now = performance.timeOrigin + performance.now();
  return now - (uptime - ticks / 100) * 1000;
}

export const hasRenderNode = () => existsSync('/dev/dri') && readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));

export const toolPath = (build, name) => join(process.env.TEKO_BENCH_TOOLS || join(build, 'bench', 'tools'), name);

export const fmt = (n, digits = 1) => (Number.isFinite(n) ? n.toFixed(digits) : 'n/a');

// Sixteen sets of ten 72×40 key screens (360 bytes each), each set a bar moved along: what a streaming keyboard
// sends its mirror.
export function streamingSets() {
  return Array.from({ length: 16 }, (_, k) => Array.from({ length: 10 }, (_, s) => {
    const pic = new Uint8Array(360);
    for (let i = 0; i < 360; i++) pic[i] = Math.abs((i % 72) - ((k * 9 + s * 5) % 72)) < 6 ? 0xff : 0x11;
    return pic;
  }));
}

// A virtual keyboard streaming `streamingSets()` to its mirror: a new set of ten screens and its go line every
// `everyMs` (150 ms is about what the link carries). start(kb) begins (counting sets from 0), stop() ends,
// sent() the sets sent since the start.
export function screenStreamer(everyMs = 150) {
  const sets = streamingSets();
  let timer = null;
  let k = 0;
  return {
    start(kb) {
      k = 0;
      timer = setInterval(() => {
        sets[k % sets.length].forEach((pic, s) => kb.setScreen(s, pic));
        kb.send(`EV:SCR:GO:${k % 2 ? 2 : 1}:1000:4`);
        k += 1;
      }, everyMs);
    },
    stop() {
      clearInterval(timer);
      timer = null;
    },
    sent: () => k,
  };
}
