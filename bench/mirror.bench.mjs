// The key-screen mirror in Chromium while the virtual keyboard streams all ten screens: frames per second of
// the page and main-thread time, at the speed of the serial link (115200 baud) and with a new set of screens
// on every display frame. Also the compositor's own cost per frame of ten screens.
// Then the real program in WebKit with the virtual keyboard on a pseudo-terminal streaming its screens: the
// page's frame rate, and the web process's memory (PSS) beside the same page without a device, while
// streaming, after replugs and each minute of TEKO_BENCH_STREAM_MINUTES (10) more streaming; medians of RUNS samples.
import { startRig } from '../tests/browser/support/page-rig.js';
import { composeScreen, ScreenTransition, transitionDuration } from '../web/src/oled-mirror.js';
import { privateDisplay, median, memory, webProcess, hasRenderNode, sleep, fmt, screenStreamer } from './support/rig.mjs';

const SECONDS = 5;
const rig = await startRig();

async function run(name, { bytesPerSecond, everyFrame }) {
  const { page, context } = await rig.open({ devices: [{ port: '/dev/ttyV0', serial: 'KB1' }], bytesPerSecond });
  await page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent === 'Conectado', null, { timeout: 20000 });
  await page.waitForFunction(() => !document.getElementById('app-splash'), null, { timeout: 20000 });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const before = await metric();
  const result = await page.evaluate(async ({ seconds, everyFrame }) => {
    // 16 sets of ten pictures: a bar sweeping across each screen.
    const sets = Array.from({ length: 16 }, (_, k) => Array.from({ length: 10 }, (_, s) => {
      let hex = '';
      for (let i = 0; i < 360; i++) {
        const x = i % 72;
        hex += (Math.abs(x - ((k * 9 + s * 5) % 72)) < 6 ? 0xff : 0x11).toString(16).padStart(2, '0');
      }
      return hex;
    }));
    let k = 0;
    let sentSets = 0;
    const sendSet = () => {
      const lines = sets[k % sets.length].map((hex, s) => `EV:SCR:${s}:${hex}`);
      lines.push(`EV:SCR:GO:${k % 2 ? 2 : 1}:1000:4`);
      window.__vk.send(lines);
      k++;
      sentSets++;
    };
    let frames = 0;
    let worst = 0;
    let last = performance.now();
    const start = last;
    await new Promise((resolve) => {
      const tick = (t) => {
        frames++;
        worst = Math.max(worst, t - last);
        last = t;
        if (everyFrame) sendSet();
        if (t - start < seconds * 1000) requestAnimationFrame(tick);
        else resolve();
      };
      requestAnimationFrame(tick);
      if (!everyFrame) {
        // As fast as the link takes them: the next set when the previous one's go line has arrived.
        const loop = () => {
          if (performance.now() - start > seconds * 1000) return;
          sendSet();
          const wait = (10 * 730 + 20) / 11.52;
          setTimeout(loop, wait);
        };
        loop();
      }
    });
    return { frames, worst, sentSets, elapsed: performance.now() - start };
  }, { seconds: SECONDS, everyFrame });
  const after = await metric();
  const wall = result.elapsed / 1000;
  const task = (after.TaskDuration - before.TaskDuration) / wall;
  const script = (after.ScriptDuration - before.ScriptDuration) / wall;
  console.log(`${name.padEnd(40)} ${(result.frames / wall).toFixed(1).padStart(6)} fps  worst frame ${result.worst.toFixed(1).padStart(6)} ms  ` +
    `main thread ${(task * 100).toFixed(1).padStart(5)} %  (script ${(script * 100).toFixed(1)} %)  ${(result.sentSets / wall).toFixed(1)} sets/s`);
  await context.close();
}

await run('ten screens at 115200 baud', { bytesPerSecond: 11520, everyFrame: false });
await run('ten screens on every display frame', { bytesPerSecond: undefined, everyFrame: true });
await rig.stop();

// The compositor alone: one frame of ten screens, for each transition, half-way through.
const from = Array.from({ length: 10 }, (_, i) => new Uint8Array(360).map((_, j) => (j * 7 + i) & 0xff));
const to = Array.from({ length: 10 }, (_, i) => new Uint8Array(360).map((_, j) => (j * 13 + i) & 0xff));
const out = new Uint8Array(360);
for (const [name, kind] of Object.entries(ScreenTransition)) {
  if (kind === 0) continue;
  const t = transitionDuration(kind) / 2;
  for (let i = 0; i < 200; i++) for (let s = 0; s < 10; s++) composeScreen(kind, t, s, from, to, out);
  const n = 2000;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) for (let s = 0; s < 10; s++) composeScreen(kind, t, s, from, to, out);
  const us = Number(process.hrtime.bigint() - t0) / 1e3 / n;
  console.log(`compose ten screens, ${name.padEnd(12)} ${us.toFixed(1).padStart(8)} µs/frame`);
}

// ---- the real program in WebKit
{
  const RUNS = Number(process.env.TEKO_BENCH_RUNS || 5);
  const REPLUGS = Number(process.env.TEKO_BENCH_REPLUGS || 10);
  const MINUTES = Number(process.env.TEKO_BENCH_STREAM_MINUTES ?? 10);
  const x = await privateDisplay();
  const { sandbox, openSession, waitFor, findWindows, windowPid } = await import('../tests/fullstack/support/teko.js');
  const { DeviceBench } = await import('../tests/fullstack/support/devices.js');
  const box = sandbox();
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  const session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
  const streamer = screenStreamer();
  const sample = async () => {
    const out = [];
    for (let i = 0; i < RUNS; i++) {
      await sleep(1000);
      out.push(memory(web).pss);
    }
    return median(out);
  };
  const fps = () => session.evalAsync(`let n = 0; const t0 = performance.now();
    await new Promise((r) => { const f = () => { n++; if (performance.now() - t0 < 3000) requestAnimationFrame(f); else r(); }; requestAnimationFrame(f); });
    return n / ((performance.now() - t0) / 1000);`).then((r) => r.ok);
  const connected = () => waitFor(() => session.evalAsync('return await window.dalu.getStatus();').then((r) => r.ok === 'connected'), { what: 'connected', timeout: 30000 });
  let web;
  try {
    const [win] = await findWindows();
    web = webProcess(await windowPid(win));
    await sleep(3000);
    const idleFps = await fps();
    const noDevice = await sample();
    let kb = await bench.plug('teclado');
    await connected();
    await waitFor(() => kb.mirroring, { what: 'the page asks for the mirror' });
    streamer.start(kb);
    await sleep(5000);
    const streamFps = await fps();
    const streamingPss = await sample();
    const mirrorShown = await session.exec(`return [...document.querySelectorAll('canvas[data-screen]')].length;`);
    for (let i = 0; i < REPLUGS; i++) {
      streamer.stop();
      await bench.unplug('teclado');
      await sleep(500);
      kb = await bench.plug('teclado');
      await connected();
      await waitFor(() => kb.mirroring, { what: 'mirror again' });
      streamer.start(kb);
      await sleep(2000);
    }
    const afterReplugs = await sample();
    // Then the keyboard streams on: a sample each minute shows whether the memory stays flat.
    const perMinute = [];
    for (let m = 0; m < MINUTES; m++) {
      await sleep(60000);
      perMinute.push(await sample());
    }
    streamer.stop();
    console.log(`WebKit, real program, ${hasRenderNode() ? 'with' : 'without'} a GPU render node (${mirrorShown} screen canvases), median of ${RUNS} samples`);
    console.log(`  page frames/s: idle ${fmt(idleFps)}, keyboard streaming ${fmt(streamFps)}`);
    console.log(`  web process PSS: no device ${fmt(noDevice)} MiB   streaming ${fmt(streamingPss)} MiB (x${fmt(streamingPss / noDevice, 2)}, goal ≤ 1.25)   ` +
      `after ${REPLUGS} replugs ${fmt(afterReplugs)} MiB (x${fmt(afterReplugs / noDevice, 2)})`);
    if (perMinute.length) {
      console.log(`  streaming on for ${MINUTES} min, PSS each minute: ${perMinute.map((v) => fmt(v)).join(' ')} MiB ` +
        `(last x${fmt(perMinute.at(-1) / noDevice, 2)}, highest x${fmt(Math.max(...perMinute) / noDevice, 2)})`);
    }
  } finally {
    streamer.stop();
    await session.close();
    await bench.cleanup();
    box.cleanup();
    x.stop();
  }
}
