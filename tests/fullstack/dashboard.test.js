// The real program with the virtual keyboard on a pseudo-terminal: the home view shows the connected keyboard
// live, a key pressed on it lights in the drawing, and the save button writes to its flash.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor, sleep, buildDir, findWindows, run, WINDOW_TITLE } from './support/teko.js';
import { startWithKeyboard, waitUntilReady } from './support/keyboard.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

let program;
let session;
let model;
let device;

before(async () => {
  model = new KeyboardModel({ profiles: 3 });
  for (const line of ['SET_NAME:1:Fotos', 'SET_LABEL:0:0:Copiar', 'SET_LABEL:0:1:Pegar', 'SAVE_STATE']) model.handle(line);
  // Tests below hide the window to the tray: the desktop shows tray icons.
  program = await startWithKeyboard({ model, trayHost: true });
  ({ session, device } = program);
});

// The program is gone before the next test file starts its own.
after(() => program?.close());

test('the home view shows the connected keyboard, its profiles and its key screens', async () => {
  await waitUntilReady(session);
  // The start-up screen may close before the profiles are read (a slow connection): wait for the strip.
  const names = () => session.exec('return [...document.querySelectorAll("#profile-strip .strip-name")].map((e) => e.textContent)');
  await waitFor(async () => (await names()).length === 3, { timeout: 30000, what: 'the profile strip' }).catch(() => {});
  assert.deepEqual(await names(), ['Perfil1', 'Fotos', 'Perfil3']);
  assert.equal(await session.exec('return document.getElementById("dash").getAttribute("data-aparato")'), 'teclado');
  assert.ok(await session.exec('return !!document.querySelector(".mesa-slot #hw-key-1")'));
  // The device streams its screens (it has the feature): the first key's canvas shows lit pixels.
  await waitFor(async () => (await session.exec(`const c = document.querySelector('#hw-key-1 canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i] > 127) n++; return n;`)) > 30, { timeout: 10000, what: 'key screen' });
  assert.ok(device.received.includes('MIRROR:1'));
});

// The shell's own scheme must name each file's type: with "nosniff" the web view refuses an untyped style sheet.
test('the style sheet applies in the real web view', async () => {
  const rules = await session.exec('return [...document.styleSheets].find((s) => String(s.href).endsWith("index.css"))?.cssRules.length ?? 0');
  assert.ok(rules > 100, `${rules} rules`);
  assert.equal(await session.exec('return getComputedStyle(document.querySelector(".topbar")).display'), 'grid');
});

test('a key pressed on the keyboard lights its key in the drawing', async () => {
  device.key(5, true);
  await waitFor(async () => session.exec('return document.getElementById("hw-key-5").classList.contains("active")'), { what: 'key 5 lit' });
  device.key(5, false);
  await waitFor(async () => session.exec('return !document.getElementById("hw-key-5").classList.contains("active")'), { what: 'key 5 released' });
});

test('the save button writes the keyboard\'s configuration to its flash', async () => {
  // A change made on the device's working copy (as the editor would make it).
  const r = await session.evalAsync('return await window.dalu.sendCommand("SET_LABEL:0:2:Nuevo")');
  assert.deepEqual(r, { ok: true });
  await waitFor(() => model.ram.profiles[0].pages[0].labels[2] === 'Nuevo', { what: 'label in RAM' });
  assert.equal(model.flash.profiles[0].pages[0].labels[2], '');
  const saves = model.log.filter((l) => l === 'SAVE_STATE').length;
  assert.equal(await session.exec('const b = document.getElementById("btn-save-flash"); b.click(); return b.disabled'), true);
  await waitFor(() => model.flash.profiles[0].pages[0].labels[2] === 'Nuevo', { what: 'label in flash' });
  assert.equal(model.log.filter((l) => l === 'SAVE_STATE').length, saves + 1);
  await waitFor(async () => session.exec('return !document.getElementById("btn-save-flash").disabled'), { what: 'button enabled again' });
  const shot = await session.screenshot();
  const dirShots = join(buildDir, 'screenshots');
  mkdirSync(dirShots, { recursive: true });
  writeFileSync(join(dirShots, 'fullstack-dashboard.png'), Buffer.from(shot, 'base64'));
  await sleep(100);
});

// Hiding the window destroys its web view; the shell first lets the page hand over what it still owes the
// keyboard. The hook here stands for the page's own (its flush is tested with the connection start-up): it
// answers only after 200 ms (well inside the shell's 500 ms), so a view destroyed without waiting would never
// send its line.
test('hiding the window waits for the page to send its pending save', async () => {
  const saves = model.log.filter((l) => l === 'SAVE_STATE').length;
  // The page installs its own hook while it starts; replace it only once it is there, or the page's would win.
  await waitFor(() => session.exec("return typeof window.tekoAntesDeCerrar === 'function';"),
    { what: 'the page to install its save hook' });
  await session.exec(`window.tekoAntesDeCerrar = () => new Promise((resolve) =>
    setTimeout(() => window.dalu.sendCommand('SAVE_STATE').then(resolve, resolve), 200)); return true;`);
  await session.exec('window.dalu.close(); return true;').catch(() => {});
  await waitFor(() => model.log.filter((l) => l === 'SAVE_STATE').length === saves + 1, { timeout: 5000, what: 'the save sent while hiding' });
  await waitFor(async () => (await findWindows()).length === 0, { timeout: 5000, what: 'the window to go' });
});

// The session follows the window's newest web view (hiding destroyed the one it had).
async function followNewView() {
  const s = `/session/${session.id}`;
  await waitFor(async () => {
    const handles = await session.request('GET', `${s}/window/handles`).catch(() => []);
    for (const handle of handles) {
      const ok = await session.request('POST', `${s}/window`, { handle }).then(() => true, () => false);
      if (ok && (await session.exec("return typeof window.tekoAntesDeCerrar === 'function';").catch(() => false))) return true;
    }
    return false;
  }, { timeout: 20000, what: 'the new window\'s page' });
}

// "GAME:OPEN" brings the window back, also while a hide is still waiting for the page's save: the window
// being destroyed does not count as there to see.
test('GAME:OPEN shows the hidden window, even while the hide still waits for the page', async () => {
  device.gameOpen();
  await waitFor(async () => (await findWindows()).length === 1, { timeout: 10000, what: 'the window back' });
  await followNewView();
  const saves = model.log.filter((l) => l === 'SAVE_STATE').length;
  await session.exec(`window.tekoAntesDeCerrar = () => new Promise((resolve) =>
    setTimeout(() => window.dalu.sendCommand('SAVE_STATE').then(resolve, resolve), 300)); return true;`);
  await session.exec('window.dalu.close(); return true;').catch(() => {});
  // The window leaves the screen at once; its view stays until the page's save has gone out.
  await waitFor(async () => (await run('xdotool', ['search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`])).stdout.trim() === '',
    { timeout: 5000, what: 'the window off the screen' });
  device.gameOpen();
  // The save goes out, the old view goes, and a window is there again.
  await waitFor(() => model.log.filter((l) => l === 'SAVE_STATE').length === saves + 1, { timeout: 5000, what: 'the save sent while hiding' });
  await followNewView();
  assert.equal((await findWindows()).length, 1);
});
