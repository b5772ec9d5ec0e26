// Automatic profile switching in the real program on a desktop of its own (Xvfb with openbox), four small
// programs each tied by a rule to one of the virtual keyboard's four profiles: lines sent to the keyboard per
// 100 window switches, beside the floor from the same run: the number of windows that stayed in front at least
// 400 ms (the watcher's period; as the window manager announced them, not as planned) and needed another profile
// than the one before them, that is what a switcher following every window held that long would have to send. Three schedules of 100 switches: a burst 20 ms
// apart, a mix (70 % 20 ms, 30 % 600 ms), and steady switches 450 ms apart; medians of RUNS runs, and whether
// the keyboard ended on the profile of the window in front at the end.
import { spawn } from 'node:child_process';
import { performance } from 'node:perf_hooks';
import { median } from './support/rig.mjs';

const { waitFor } = await import('../tests/fullstack/support/teko.js');
const { startProgram } = await import('../tests/fullstack/support/auto.js');
const { startDesktop } = await import('../tests/fullstack/support/desktop.js');
const { KeyboardModel } = await import('../tests/virtual-device/vocabulary.js');

const RUNS = Number(process.env.TEKO_BENCH_RUNS || 3);
const SWITCHES = 100;
const HELD_MS = 400;
const PROGRAMS = ['prog-a', 'prog-b', 'prog-c', 'prog-d'];
const TITLES = PROGRAMS.map((p) => `Ventana ${p}`);
const CONFIG = {
  autoProfile: {
    enabled: true,
    rules: PROGRAMS.map((match, profile) => ({ id: `r${profile}`, match, profile, field: 'process' })),
    fallback: null,
  },
};

// A small seeded generator, so every run and every build sees the same schedules.
function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// `SWITCHES` switches, never to the window already in front: [{ window, gapMs }], the gap being the time the
// window stays before the next switch (the last one stays).
function schedule(seed, gap) {
  const random = generator(seed);
  const out = [];
  let last = -1;
  for (let i = 0; i < SWITCHES; i++) {
    let w = Math.floor(random() * PROGRAMS.length);
    if (w === last) w = (w + 1) % PROGRAMS.length;
    out.push({ window: w, gapMs: gap(random) });
    last = w;
  }
  return out;
}

const SCHEDULES = [
  ['burst, 20 ms apart', () => 20],
  ['mixed, 70 % 20 ms / 30 % 600 ms', (r) => (r() < 0.7 ? 20 : 600)],
  ['steady, 450 ms apart', () => 450],
];

// The windows the window manager put in front, each with the moment it came, as X reports every change of the
// root window's _NET_ACTIVE_WINDOW (read as each report arrives). stop() answers them: [{ id, at }].
function watchFront() {
  const spy = spawn('xprop', ['-spy', '-root', '_NET_ACTIVE_WINDOW'], { env: desktop.env(), stdio: ['ignore', 'pipe', 'ignore'] });
  const seen = [];
  let pending = '';
  spy.stdout.setEncoding('utf8');
  spy.stdout.on('data', (text) => {
    const at = performance.now();
    pending += text;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const found = /window id # (0x[0-9a-f]+)/i.exec(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
      const id = found ? Number.parseInt(found[1], 16) : null;
      if (id !== null && seen.at(-1)?.id !== id) seen.push({ id, at });
    }
  });
  // the first report is the window in front as the watch starts
  const started = new Promise((resolve) => spy.stdout.once('data', resolve));
  return {
    started,
    stop: () => {
      spy.kill();
      return seen;
    },
  };
}

// The floor: starting from `profile`, each window that stayed in front at least HELD_MS (the last one always
// does) and needs another profile counts once. Taken from the windows as they came, not from the plan: under
// load a window planned to stay 450 ms may come late and stay less.
function floorOf(seen, windowOf, profile) {
  let current = profile;
  let n = 0;
  seen.forEach((step, i) => {
    const held = i === seen.length - 1 || seen[i + 1].at - step.at >= HELD_MS;
    const window = windowOf(step.id);
    if (held && window >= 0 && window !== current) {
      n += 1;
      current = window;
    }
  });
  return n;
}

const desktop = await startDesktop();
const model = new KeyboardModel({ profiles: PROGRAMS.length });
const { program, ids } = await startProgram(desktop, { model, config: CONFIG, programs: Object.fromEntries(PROGRAMS.map((p, i) => [p, [TITLES[i]]])) });

// Waits until the keyboard is on `profile` (a number, or a function answering it, possibly async) and nothing
// has been sent to it for 1.5 s; false after 30 s.
async function settledOn(profile) {
  let count = -1;
  let since = Date.now();
  try {
    await waitFor(async () => {
      const want = typeof profile === 'function' ? await profile() : profile;
      if (model.log.length !== count) {
        count = model.log.length;
        since = Date.now();
      }
      return want != null && model.ram.activeProfile === want && Date.now() - since >= 1500;
    }, { timeout: 30000, what: `profile ${profile}` });
    return true;
  } catch {
    return false;
  }
}

// The profile of the window in front, once the window manager has kept it there for 1.5 s (openbox may end a
// fast burst on another window than the last one asked for).
function frontProfile() {
  let front;
  let since = 0;
  return async () => {
    const id = (await desktop.xdo('getactivewindow')).stdout.trim();
    if (id !== front) {
      front = id;
      since = Date.now();
    }
    const index = TITLES.findIndex((t) => ids[t] === id);
    return index >= 0 && Date.now() - since >= 1500 ? index : null;
  };
}

try {
  console.log(`${SWITCHES} switches between ${PROGRAMS.length} windows with one rule each; lines sent to the keyboard (SET_PROFILE among them) beside the floor; median of ${RUNS} runs`);
  for (const [name, gap] of SCHEDULES) {
    const lines = [];
    const profileLines = [];
    const floors = [];
    let ended = 0;
    for (let run = 0; run < RUNS; run++) {
      const plan = schedule(1000 + run, gap);
      // A known start: the window of a profile the plan does not begin with.
      const start = (plan[0].window + 1) % PROGRAMS.length;
      await desktop.activate(ids[TITLES[start]]);
      await settledOn(start);
      const front = watchFront();
      await front.started;
      const mark = model.log.length;
      await desktop.switches(plan.map((step) => ({ id: ids[TITLES[step.window]], gapMs: step.gapMs })));
      if (await settledOn(frontProfile())) ended += 1;
      const sent = model.log.slice(mark);
      lines.push(sent.length);
      profileLines.push(sent.filter((l) => l.startsWith('SET_PROFILE')).length);
      floors.push(floorOf(front.stop(), (id) => TITLES.findIndex((t) => Number(ids[t]) === id), start));
    }
    console.log(`${name.padEnd(34)} lines ${String(median(lines)).padStart(4)} (SET_PROFILE ${String(median(profileLines)).padStart(3)})` +
      `   floor ${String(median(floors)).padStart(3)}   ended on the front window's profile ${ended}/${RUNS}` +
      `   runs: ${lines.join(', ')}`);
  }
} finally {
  await program.close();
  desktop.stop();
}
