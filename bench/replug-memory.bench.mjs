// The page's memory across replugs: the real program in WebKit with the virtual keyboard on a pseudo-terminal
// streaming its ten screens; the keyboard unplugged and plugged in again, each time streaming until the page has
// asked for the mirror again and taken a run of screen sets. The web process's memory (PSS, from smaps_rollup)
// after 10 and after 60 replugs, beside its floor measured in the same run: the same program with no device.
// What matters is after 60 against after 10 (a page that keeps nothing of a connection stays within a few
// percent); medians of RUNS samples a second apart, the keyboard streaming on.
import { privateDisplay, median, memory, webProcess, sleep, fmt, streamingSets } from './support/rig.mjs';

const RUNS = Number(process.env.TEKO_BENCH_RUNS || 5);
const FIRST = Number(process.env.TEKO_BENCH_REPLUGS || 10);
const LAST = Number(process.env.TEKO_BENCH_REPLUGS_LAST || 60);
const SETS_PER_PLUG = 10;
const SET_EVERY_MS = 150; // a new set of ten screens and its go line, about what the link carries

const x = await privateDisplay();
const { sandbox, openSession, waitFor, findWindows, windowPid } = await import('../tests/fullstack/support/teko.js');
const { DeviceBench } = await import('../tests/fullstack/support/devices.js');
const box = sandbox();
const bench = new DeviceBench();
bench.port('teclado', 'keyboard', 'KB1');
const session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
const sets = streamingSets();
let streaming = null;
let setsSent = 0;
const stream = (kb) => {
  setsSent = 0;
  streaming = setInterval(() => {
    sets[setsSent % sets.length].forEach((pic, s) => kb.setScreen(s, pic));
    kb.send(`EV:SCR:GO:${setsSent % 2 ? 2 : 1}:1000:4`);
    setsSent += 1;
  }, SET_EVERY_MS);
};
const stop = () => {
  clearInterval(streaming);
  streaming = null;
};
const status = () => session.evalAsync('return await window.dalu.getStatus();').then((r) => r.ok);
let web = null;
// PSS, and the process's own anonymous memory beside it (PSS also moves as other processes share or drop the same
// library pages).
const sample = async () => {
  const pss = [];
  const anon = [];
  for (let i = 0; i < RUNS; i++) {
    await sleep(1000);
    const m = memory(web);
    pss.push(m.pss);
    anon.push(m.anon);
  }
  return { pss: median(pss), anon: median(anon) };
};
let kb = null;
// Plugged in until the page has asked for the mirror and the keyboard has streamed its run of sets; unplugged
// until the page has seen it go.
async function replug() {
  stop();
  await bench.unplug('teclado');
  await waitFor(async () => (await status()) !== 'connected', { what: 'the page sees the keyboard go', timeout: 30000 });
  kb = await bench.plug('teclado');
  await waitFor(async () => (await status()) === 'connected', { what: 'connected', timeout: 60000 });
  await waitFor(() => kb.mirroring, { what: 'the page asks for the mirror', timeout: 60000 });
  stream(kb);
  await waitFor(() => setsSent >= SETS_PER_PLUG, { what: 'a run of screen sets', timeout: 60000, every: 20 });
}

try {
  const [win] = await findWindows();
  web = webProcess(await windowPid(win));
  await waitFor(() => session.exec('return document.readyState === "complete" && !!document.getElementById("connection-status-badge");'),
    { what: 'the page' });
  const noDevice = await sample();
  kb = await bench.plug('teclado');
  await waitFor(async () => (await status()) === 'connected', { what: 'connected', timeout: 60000 });
  await waitFor(() => kb.mirroring, { what: 'the page asks for the mirror', timeout: 60000 });
  stream(kb);
  for (let i = 0; i < FIRST; i++) await replug();
  const afterFirst = await sample();
  for (let i = FIRST; i < LAST; i++) await replug();
  const afterLast = await sample();
  stop();
  await bench.unplug('teclado');
  await waitFor(async () => (await status()) !== 'connected', { what: 'the page sees the keyboard go', timeout: 30000 });
  const unplugged = await sample();
  console.log(`web process memory, keyboard streaming, median of ${RUNS} samples (MiB)`);
  for (const kind of ['pss', 'anon']) {
    const perReplug = (afterLast[kind] - afterFirst[kind]) / (LAST - FIRST);
    console.log(`  ${kind.padEnd(4)} floor, no device ${fmt(noDevice[kind])}   after ${FIRST} replugs ${fmt(afterFirst[kind])}   ` +
      `after ${LAST} ${fmt(afterLast[kind])}   unplugged after that ${fmt(unplugged[kind])}   ` +
      `after ${LAST} x${fmt(afterLast[kind] / afterFirst[kind], 3)} after ${FIRST} (goal ≤ 1.05)   ${fmt(perReplug * 1024, 0)} KiB a replug   ` +
      `x${fmt(afterLast[kind] / noDevice[kind], 2)} the floor`);
  }
} finally {
  stop();
  await session.close();
  await bench.cleanup();
  box.cleanup();
  x.stop();
}
