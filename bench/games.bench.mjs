// Games benchmarks, with the virtual keyboard on a pseudo-terminal at 115200 baud:
//  1. the line's own limit: bytes a second the terminal carries to the keyboard, and the frames a second that
//     makes for the average frame of the run (measured first, in the same run);
//  2. frames a second the game loop sustains (Topos played by its bot, then Sintoniza by its bot), paced by the
//     keyboard's acknowledgements, and the share of frames that were differences;
//  3. main-thread time of one beat (tick, drawing, encoding) for each game, median and 99th percentile, beside
//     the same beat with nothing drawn.
import { performance } from 'node:perf_hooks';

import { createGameLoop } from '../web/src/games/loop.js';
import { GAMES } from '../web/src/games/catalog.js';
import { newScreens } from '../web/src/games/kit.js';
import { encodeGameFrame } from '../web/src/games/frame.js';
import { KeyboardModel } from '../tests/virtual-device/vocabulary.js';
import { clientOverPty } from './support/pty-host.mjs';

const RUN_MS = Number(process.env.GAMES_BENCH_MS ?? 6000);
const row = (name, value, unit) => console.log(`${name.padEnd(64)} ${value.toFixed(value < 10 ? 2 : 0).padStart(12)} ${unit}`);
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function lineLimit(host, device, frameBytes) {
  const total = 256 * 1024;
  const chunk = Buffer.alloc(4096, 0x41);
  chunk[chunk.length - 1] = 0x0a;
  // the end: the moment the keyboard reads the last line, taken as it reads it
  const lines = total / chunk.length;
  let read = 0;
  let last;
  const allRead = new Promise((resolve) => {
    last = resolve;
  });
  device._onHostLine = (line) => {
    Object.getPrototypeOf(device)._onHostLine.call(device, line);
    if (++read === lines) last(performance.now());
  };
  const start = performance.now();
  for (let sent = 0; sent < total; sent += chunk.length) host.write(chunk);
  const end = await allRead;
  delete device._onHostLine;
  const seconds = (end - start) / 1000;
  const bps = total / seconds;
  row('line: bytes a second to the keyboard', bps, 'B/s');
  row(`line: frames a second for ${frameBytes.toFixed(0)}-byte frames`, bps / frameBytes, 'frames/s');
}

async function playOnLine(def) {
  const link = await clientOverPty(new KeyboardModel());
  const { client, device, host } = link;
  const sizes = [];
  const sendFrame = client.sendFrame;
  client.sendFrame = (bytes) => {
    sizes.push(bytes.length);
    return sendFrame(bytes);
  };
  const loop = createGameLoop({ client, log: { error() {} } });
  const handle = loop.runGame(def, { bot: def.bot });
  const started = performance.now();
  await new Promise((r) => setTimeout(r, RUN_MS));
  handle.cancelar();
  await handle.resultado;
  const seconds = (performance.now() - started) / 1000;
  const frames = device.frames.length;
  const diffs = device.frames.filter((f) => f.mask !== 1023).length;
  row(`${def.nombre}: frames a second the loop sustains`, frames / seconds, 'frames/s');
  row(`${def.nombre}: share of frames that were differences`, (100 * diffs) / Math.max(1, frames), '%');
  const avg = sizes.reduce((a, b) => a + b, 0) / Math.max(1, sizes.length);
  await lineLimit(host, device, avg);
  await link.close();
}

// Main-thread time of a beat without the link: the game's tick and drawing on cleared screens, and the frame
// encoding against the previous picture; the bot plays so the picture changes as in a demonstration.
function beatCost(def, beats = 5000, warmUp = 1000) {
  const aleatorio = (n) => Math.floor(Math.random() * n);
  if (warmUp) beatCost(def, warmUp, 0);
  const game = def.crear({ aleatorio });
  const bot = def.bot ? def.bot(game, aleatorio) : null;
  const current = newScreens();
  let last = null;
  const times = [];
  for (let i = 0; i < beats; i++) {
    const t0 = performance.now();
    for (const r of bot?.paso(4, i * 4) ?? []) {
      if (r.tipo === 'tecla' && r.pantalla) game.tecla?.(r);
      else if (r.tipo === 'rueda') game.rueda?.(r);
      else if (r.tipo === 'mando') game.mando?.(r);
      else if (r.tipo === 'mando-boton') game.mandoBoton?.(r);
    }
    game.tick?.(4);
    for (const s of current) s.fill(0);
    game.dibujar(current);
    const f = encodeGameFrame(last, current, i);
    if (f) last = current.map((s) => s.slice());
    times.push(performance.now() - t0);
    if (game.terminado) break;
  }
  if (!warmUp) return;
  times.sort((a, b) => a - b);
  row(`${def.nombre}: beat time, median`, pct(times, 50) * 1000, 'µs');
  row(`${def.nombre}: beat time, 99th percentile`, pct(times, 99) * 1000, 'µs');
  row('  floor: one beat period', 4000, 'µs');
}

// A picture that changes on every beat: what the loop and the line can carry at most.
const noise = {
  id: 'ruido',
  nombre: 'Every screen changing every beat',
  crear: () => {
    let n = 0;
    return {
      tick() { n += 1; },
      dibujar(screens) { for (const s of screens) for (let i = n % 7; i < 360; i += 7) s[i] = (n * 31 + i) & 0xff; },
    };
  },
};
for (const def of [noise, GAMES.find((g) => g.id === 'topos'), GAMES.find((g) => g.id === 'sintoniza')]) await playOnLine(def);
// The floor of a beat: clearing the screens and comparing them with the last frame, nothing drawn.
const blank = { id: 'vacio', nombre: 'Floor: a beat that draws nothing', crear: () => ({ dibujar() {} }) };
beatCost(blank);
for (const def of GAMES) beatCost(def);
process.exit(0);
