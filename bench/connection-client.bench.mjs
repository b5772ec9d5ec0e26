// The interface's own cost of a connection, not the program's: the built page in headless Chromium over a
// stand-in link (no WebKitGTK, no backend, no key-screen icons), so its figures are far better than the real
// program's. The program's first connection is measured by long-work.bench.mjs.
//
// Time from "serial:connected" to the start-up screen closing, for a keyboard with 8 profiles: the first
// connection (no PC copy: every profile is read) and a reconnection (the PC copy matches the fingerprints: no
// profile is read again), over an unlimited link and at 115200 baud.
import { startRig } from '../tests/browser/support/page-rig.js';

const PROFILES = 8;
const LABELS = ['Copiar', 'Pegar', 'Cortar', 'Deshacer', 'Rehacer', 'Guardar', 'Buscar', 'Zoom', 'Play', 'Mute'];
const commands = [];
for (let p = 0; p < PROFILES; p++) {
  if (p > 0) commands.push('ADD_PROFILE');
  commands.push(`SET_NAME:${p}:Perfil${p + 1}`);
}
// Labels land on the active profile's shown page; the keyboard starts on profile 0.
for (let p = 0; p < PROFILES; p++) {
  commands.push(`SET_PROFILE:${p}`);
  LABELS.forEach((label, i) => commands.push(`SET_LABEL:${p}:${i}:${label}`));
}
commands.push('SET_PROFILE:0');
const device = { port: '/dev/ttyV0', serial: 'KB1', options: { profiles: 1 }, commands };

// Marks the moment the start-up screen starts to close.
const watchSplash = `new MutationObserver((r, o) => { const s = document.getElementById('app-splash');
  if (s && s.classList.contains('gone')) { window.__splashClosed = performance.now(); o.disconnect(); } })
  .observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });`;

const rig = await startRig();
const RUNS = 5;

// The keyboard is plugged in once the interface is up and looking for it (its start-up screen still shows),
// so the time measured is the connection's alone, not the page's own start. Each wait is for the page's state,
// with the browser tests' own limit for a page on a machine with every core busy.
async function once(config, bytesPerSecond) {
  const { page, context } = await rig.open({ devices: [], config, bytesPerSecond, initScript: watchSplash });
  await page.waitForFunction(() => document.getElementById('splash-msg')?.textContent === 'Buscando tu Teko…');
  await page.evaluate((d) => window.__vk.plug(d), device);
  await page.waitForFunction(() => typeof window.__splashClosed === 'number');
  const ms = await page.evaluate(() => window.__splashClosed - window.__vk.connectedAt()[0]);
  const reads = await page.evaluate(() => window.__vk.sent().filter((l) => l.startsWith('GET_PROFILE')).length);
  // The PC copy is saved 400 ms after the last change.
  await page.waitForFunction(() => !!window.__vk.config().deviceMirrors?.KB1);
  const saved = await page.evaluate(() => window.__vk.config());
  await context.close();
  return { ms, reads, saved };
}

for (const [link, rate] of [['in-memory link', undefined], ['115200 baud', 11520]]) {
  const first = [];
  const again = [];
  let copy = null;
  let readsFirst = 0;
  let readsAgain = 0;
  for (let i = 0; i < RUNS; i++) {
    const a = await once({}, rate);
    first.push(a.ms);
    readsFirst = a.reads;
    copy = a.saved;
    const b = await once(copy, rate);
    again.push(b.ms);
    readsAgain = b.reads;
  }
  const median = (list) => [...list].sort((x, y) => x - y)[Math.floor(list.length / 2)];
  console.log(`${link.padEnd(16)} first connection ${median(first).toFixed(0).padStart(6)} ms (${readsFirst} profiles read)   ` +
    `reconnection ${median(again).toFixed(0).padStart(6)} ms (${readsAgain} profiles read)   median of ${RUNS}`);
}
await rig.stop();
