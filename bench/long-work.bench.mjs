// Long device work in the real program with the full keyboard (8 profiles × 4 pages, every icon): the
// executable on a private X display, driven through WebDriver, the virtual keyboard on a pseudo-terminal.
// - first connection: from the page's first reading of the keyboard until the device traffic stops (no line but
//   the host's heartbeat for 4 s); the page's start and its wait of up to 1.5 s for the compatibility table come
//   before, and are the start-up benchmark's;
// - backup save: from the click on "Guardar copia" to the save chooser;
// - restore of that file: from the confirmation to the page's notice "Copia restaurada…";
// - a template from the profiles' library (the keyboard given room for a ninth profile): from the click on
//   "Añadir" to the page's notice "… añadido".
// Each beside its replay floor measured in the same run: the same command lines the program sent, replayed one by
// one over a bare pseudo-terminal to the same virtual keyboard model (brought to the same state by the lines
// before them), each waiting for its reply (as many reply lines as the same model gives that command; the
// keyboard's own event lines aside). Ratios only: the figures themselves depend on the machine and its load.
// - an icon send: a library icon placed in the icon editor of key 1, from the click on its send button to the
//   page's notice "Icono guardado en la tecla 1".
import { performance } from 'node:perf_hooks';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

import { privateDisplay, median, sleep, fmt } from './support/rig.mjs';
import { openHost } from './support/pty-host.mjs';
import { fullKeyboard } from '../tests/virtual-device/full-keyboard.js';
import { VirtualDevice } from '../tests/virtual-device/device.js';
import { attachPty, makeLinkDir, removeLinkDir, serialPortsValue } from '../tests/virtual-device/pty.js';

const RUNS = Number(process.env.TEKO_BENCH_RUNS || 3);
const QUIET_MS = 4000;
const x = await privateDisplay();
const { sandbox, openSession, waitFor, run } = await import('../tests/fullstack/support/teko.js');
const { answerChooser } = await import('../tests/fullstack/support/chooser.js');

const savedKeyboard = () => {
  const model = fullKeyboard();
  model.options.maxProfiles = 9; // room for one template
  model.flash = structuredClone(model.ram);
  return model;
};
const traffic = (line) => line !== 'HOST_APP:1';

// The program connects to a fresh full keyboard: answers {ms, lines} (the traffic's lines, in order).
async function tekoOnce() {
  const device = VirtualDevice.withModel(savedKeyboard(), { kind: 'keyboard', serial: 'KB1' });
  const stamps = [];
  const onLine = device._onHostLine.bind(device);
  device._onHostLine = (line) => {
    if (traffic(line)) stamps.push([performance.now(), line]);
    onLine(line);
  };
  const dir = makeLinkDir();
  const port = await attachPty(device, { dir, name: 'teclado' });
  const box = sandbox();
  let session;
  try {
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: serialPortsValue([port]) });
    const text = (sel) => session.exec(`return document.querySelector(${JSON.stringify(sel)})?.textContent ?? null`);
    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 120000, what: 'connection' });
    await waitFor(() => performance.now() - stamps.at(-1)[0] >= QUIET_MS, { timeout: 900000, every: 200, what: 'the traffic to stop' });
    const connected = stamps.length;
    // then a backup: from the click on "Guardar copia" to the save chooser
    await session.exec('document.getElementById("btn-settings").click(); return true;');
    await waitFor(() => session.exec('const b = document.getElementById("btn-backup-save"); return !!b && b.offsetParent !== null && !b.disabled;'),
      { what: 'the save button' });
    const from = stamps.length;
    const clickedAt = performance.now();
    await session.exec('document.getElementById("btn-backup-save").click(); return true;');
    await waitFor(async () => (await run('xdotool', ['search', '--name', '^Guardar copia de seguridad$'], box.env)).stdout.trim() !== '',
      { timeout: 900000, every: 20, what: 'the save chooser' });
    const backup = { ms: performance.now() - clickedAt, lines: stamps.slice(from).map(([, l]) => l).filter(traffic) };
    // the file is written; then restored: from the confirmation to the page's "restored" notice
    const file = join(box.root, 'copia.json');
    const idle = () => session.exec('const b = document.getElementById("btn-backup-save"); return !!b && !b.disabled && document.getElementById("backup-status")?.textContent === "";');
    await answerChooser({ title: 'Guardar copia de seguridad', path: file, env: box.env, save: true, done: async () => existsSync(file) && (await idle()) });
    await session.exec('document.getElementById("btn-backup-load").click(); return true;');
    await answerChooser({ title: 'Restaurar copia de seguridad', path: file, env: box.env,
      done: () => session.exec('return !!document.querySelector(".alert button.is-danger");') });
    const restoreFrom = stamps.length;
    const confirmedAt = performance.now();
    await session.exec('document.querySelector(".alert button.is-danger").click(); return true;');
    await waitFor(() => session.exec('return [...document.querySelectorAll(".toast-text")].some((t) => t.textContent.startsWith("Copia restaurada"));'),
      { timeout: 1800000, every: 50, what: 'the restore' });
    const restoreEnd = stamps.length;
    const restore = {
      ms: performance.now() - confirmedAt,
      before: stamps.slice(from, restoreFrom).map(([, l]) => l).filter(traffic),
      lines: stamps.slice(restoreFrom, restoreEnd).map(([, l]) => l).filter(traffic),
    };
    // then a template from the profiles' library: from the click on "Añadir" to the page's notice
    await session.exec('document.getElementById("btn-profiles").click(); return true;');
    await waitFor(() => session.exec('const b = document.querySelector(\'[data-act="library"]\'); if (b && !document.querySelector(".tl-add")) b.click(); return !!document.querySelector(".tl-add:not([disabled])");'),
      { timeout: 60000, what: 'the template library' });
    const templateFrom = stamps.length;
    const addedAt = performance.now();
    await session.exec('document.querySelector(".tl-add:not([disabled])").click(); return true;');
    await waitFor(() => session.exec('return [...document.querySelectorAll(".toast-text")].some((t) => / añadido/.test(t.textContent));'),
      { timeout: 1800000, every: 50, what: 'the template' });
    const templateEnd = stamps.length;
    const template = {
      ms: performance.now() - addedAt,
      before: stamps.slice(restoreEnd, templateFrom).map(([, l]) => l).filter(traffic),
      lines: stamps.slice(templateFrom, templateEnd).map(([, l]) => l).filter(traffic),
    };
    // then an icon: the up arrow from the library on key 1, sent
    await session.exec('const b = document.createElement("button"); b.setAttribute("data-goto", "view-oled"); document.body.append(b); b.click(); b.remove(); return true;');
    await waitFor(() => session.exec('return document.getElementById("view-oled").classList.contains("active") && !!document.querySelector("[data-act=lib-pick][data-id=arrow-up]");'),
      { timeout: 60000, what: 'the icon editor' });
    await session.exec('document.querySelector("[data-act=lib-pick][data-id=arrow-up]").click(); return true;');
    await waitFor(() => session.exec('return !!document.querySelector(".ie-layer");'), { what: 'the placed icon' });
    await session.exec('document.querySelector("[data-act=apply]").click(); return true;');
    // the fixed icon drawn before the send is clicked, as a person's click comes after it
    await session.exec('return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 100))));');
    const iconFrom = stamps.length;
    const sentAt = performance.now();
    await session.exec('document.getElementById("btn-oled-upload").click(); return true;');
    await waitFor(() => session.exec('return [...document.querySelectorAll(".toast-text")].some((t) => t.textContent === "Icono guardado en la tecla 1");'),
      { timeout: 600000, every: 5, what: 'the icon' });
    const shownAt = performance.now();
    const icon = {
      ms: shownAt - sentAt,
      lastLine: stamps.at(-1)[0] - sentAt,
      before: stamps.slice(templateEnd, iconFrom).map(([, l]) => l).filter(traffic),
      lines: stamps.slice(iconFrom).map(([, l]) => l).filter(traffic),
    };
    stamps.length = connected;
    // from the page's first reading of the keyboard: the link's own "ACK" probes and the screen mirror's
    // "MIRROR:1" (the link asks for it as it opens the port) come while the page is still loading, and the games'
    // question of the keyboard's mode (a lone "GET_STATE" 1.2 s after the link opens, answered to nobody waiting)
    // comes while the page still waits for the compatibility table
    const first = stamps.findIndex(([, l]) => l !== 'ACK' && l !== 'MIRROR:1' && l !== 'GET_STATE');
    // the program's time from one icon request to the next (the keyboard answers each at once)
    const icons = stamps.filter(([, l]) => l.startsWith('GET_OLED_PG:')).map(([at]) => at);
    const gaps = icons.slice(1).map((at, i) => at - icons[i]).sort((a, b) => a - b);
    return { ms: stamps.at(-1)[0] - stamps[first][0], lead: stamps.slice(0, first).map(([, l]) => l), lines: stamps.slice(first).map(([, l]) => l), gaps, backup, restore, template, icon };
  } finally {
    await session?.close();
    await port.close();
    removeLinkDir(dir);
    box.cleanup();
  }
}

// The same lines over a bare pseudo-terminal, one at a time, each waiting for its reply: the terminal read and
// the reply awaited on the event loop's own wake-ups. The reply lines are those the twin model gives the same
// line from the same state; each one read is compared with them, so the replay cannot go out of step unnoticed.
// Answers {ms, requests} (the lines that had a reply).
async function floorOnce(lines, after = []) {
  const twin = VirtualDevice.withModel(savedKeyboard(), { kind: 'keyboard', serial: 'KB1' });
  // the reply lines still to come, in order (the keyboard's own event lines aside)
  const expected = [];
  twin.onLine((l) => {
    if (!l.startsWith('EV:')) expected.push(l);
  });
  const device = VirtualDevice.withModel(savedKeyboard(), { kind: 'keyboard', serial: 'KB1' });
  const dir = makeLinkDir();
  const port = await attachPty(device, { dir, name: 'suelo' });
  const host = openHost(port.path);
  // the reply lines still awaited for the line in flight, and what to call once they are in (or one differs)
  let awaited = 0;
  let answered = null;
  let fault = null;
  host.onLine((l) => {
    if (l.startsWith('EV:')) return;
    const want = expected.shift();
    if (l !== want) fault ??= new Error(`the replay went out of step: read ${JSON.stringify(l.slice(0, 60))}, expected ${JSON.stringify(want?.slice(0, 60))}`);
    if (fault) {
      answered?.();
      return;
    }
    if (awaited === 0) return;
    awaited -= 1;
    if (awaited === 0) answered();
  });
  const send = (line) => {
    const before = expected.length;
    twin.feed(`${line}\n`);
    const more = expected.length - before;
    if (more === 0) {
      host.write(Buffer.from(`${line}\n`));
      return null;
    }
    return new Promise((resolve, reject) => {
      const late = setTimeout(() => reject(new Error(`no reply to ${line}`)), 20000);
      // replies to earlier lines still to come are awaited too, before this one's
      awaited = expected.length;
      answered = () => {
        clearTimeout(late);
        answered = null;
        if (fault) reject(fault);
        else resolve();
      };
      host.write(Buffer.from(`${line}\n`));
    });
  };
  try {
    await sleep(200);
    for (const line of after) await send(line);
    let requests = 0;
    const start = performance.now();
    for (const line of lines) {
      const reply = send(line);
      if (reply) {
        requests += 1;
        await reply;
      }
    }
    const ms = performance.now() - start;
    if (fault) throw fault;
    return { ms, requests };
  } finally {
    host.close();
    await port.close();
    removeLinkDir(dir);
  }
}

// name → {teko: [ms], floor: [ms], lines, requests}
const tasks = new Map();
const note = (name, ms, lines, floorRun) => {
  if (!tasks.has(name)) tasks.set(name, { teko: [], floor: [], lines: 0, requests: 0 });
  const task = tasks.get(name);
  task.teko.push(ms);
  task.floor.push(floorRun.ms);
  task.lines = lines.length;
  task.requests = floorRun.requests;
};
const iconLastLine = [];
let gaps = [];
try {
  for (let i = 0; i < RUNS; i++) {
    const run = await tekoOnce();
    gaps = run.gaps;
    note('first connection, full keyboard', run.ms, run.lines, await floorOnce(run.lines, run.lead));
    note('backup save, click to chooser', run.backup.ms, run.backup.lines, await floorOnce(run.backup.lines, [...run.lead, ...run.lines]));
    note('restore, confirm to notice', run.restore.ms, run.restore.lines,
      await floorOnce(run.restore.lines, [...run.lead, ...run.lines, ...run.restore.before]));
    const beforeTemplate = [...run.lead, ...run.lines, ...run.restore.before, ...run.restore.lines, ...run.template.before];
    note('template install, click to notice', run.template.ms, run.template.lines, await floorOnce(run.template.lines, beforeTemplate));
    iconLastLine.push(run.icon.lastLine);
    note('icon send, click to notice', run.icon.ms, run.icon.lines,
      await floorOnce(run.icon.lines, [...beforeTemplate, ...run.template.lines, ...run.icon.before]));
  }
} finally {
  x.stop();
}
// Each task: the program against its floor, raw, and with 1 ms a request added to both sides (about what a
// full-speed USB keyboard costs a request, which the pseudo-terminal does not); the program's time a request.
console.log(`median of ${RUNS}; "+1 ms/req": both sides given 1 ms for each request, as a real USB keyboard takes`);
for (const [name, { teko, floor, lines, requests }] of tasks) {
  const t = median(teko);
  const f = median(floor);
  console.log(`${name} (${lines} lines, ${requests} requests)   teko ${fmt(t, 0).padStart(7)} ms (${fmt(t / requests, 2)} ms/req)   ` +
    `replay floor ${fmt(f, 0).padStart(6)} ms (${fmt(f / requests, 2)} ms/req)   ` +
    `x${fmt(t / f, 1)} raw   x${fmt((t + requests) / (f + requests), 2)} with +1 ms/req (goal ≤ 3)`);
}
console.log(`  the icon's last line reached the keyboard after ${fmt(median(iconLastLine), 0)} ms; the rest is the editor closing and the view behind it drawn`);
const q = (p) => gaps[Math.min(gaps.length - 1, Math.floor(p * gaps.length))];
if (gaps.length) console.log(`  from one icon request to the next in the program: median ${fmt(q(0.5), 1)} ms, 90th ${fmt(q(0.9), 1)} ms, max ${fmt(gaps.at(-1), 0)} ms`);
