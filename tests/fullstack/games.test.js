// The real program with the virtual keyboard on a pseudo-terminal: "juegos" asked on the keyboard opens the menu
// on its screens, Simon is chosen and played, the final screen shows, the live view shows the game's frames, the
// keyboard's demonstration hands a game to the program's bot, and the score is in the configuration file once
// the program has ended and in the games view after a restart.
//
// Every step waits on what the keyboard shows (the frames drawn on its screens) or on what the page shows, never
// on a clock: a busy machine stalls the page for a second or more, and a screen that ignores presses for its first
// moments simply gets the press again until it takes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

import { buildDir, findWindows, openSession, sandbox, waitFor } from './support/teko.js';
import { startDesktopBus } from './support/desktop-bus.js';
import { VirtualDevice } from '../virtual-device/device.js';
import { attachPty, makeLinkDir, removeLinkDir, serialPortsValue } from '../virtual-device/pty.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { getPx } from '../../web/src/games/kit.js';

const shotsDir = join(buildDir, 'screenshots');
const PIXELS = 72 * 40;
const lit = (screen) => screen.reduce((n, b) => n + [...b.toString(2)].filter((c) => c === '1').length, 0);
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const block = (device) => device.screens.slice(0, 9);
// Simon's board: nine buttons, all alike but the lit one.
const simonBoard = (device) => {
  const s = block(device);
  return s.some((a) => lit(a) > 0 && s.filter((b) => same(a, b)).length >= 8);
};
// Simon lights a key with a ray above its button.
const litKey = (device) => block(device).findIndex((s) => getPx(s, 36, 3) === 1);
// The final screen: the count, the score and the record on screens 1-3, the game on 5, the three choices on 7-9,
// screens 4 and 6 dark (every screen of Simon's board has a button).
const finalScreen = (device) => {
  const s = device.screens;
  return lit(s[3]) === 0 && lit(s[5]) === 0 && [0, 1, 2, 4, 6, 7, 8].every((i) => lit(s[i]) > 0);
};
const inverted = (screen) => lit(screen) > PIXELS / 2;
const count = (list, item) => list.filter((x) => x === item).length;

// What the live view's key screens show: each canvas's size and its painted pixels, row by row.
const liveScreens = (session) => session.exec(`const out = {};
  for (const c of document.querySelectorAll('.hw-key canvas.oled-px')) {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let b = '';
    for (let i = 3; i < d.length; i += 4) b += d[i] > 127 ? '1' : '0';
    out[c.dataset.screen] = { w: c.width, h: c.height, b };
  }
  return out;`);

// A key screen's picture as a canvas of w × h pixels shows it: each screen pixel covers the canvas from the rounded
// position of its edges (at least one pixel), runs of lit pixels painted left to right.
function painted(screen, w, h) {
  const out = new Uint8Array(w * h);
  const sx = w / 72;
  const sy = h / 40;
  const fill = (x0, y0, fw, fh) => {
    for (let y = y0; y < Math.min(h, y0 + fh); y++) for (let x = x0; x < Math.min(w, x0 + fw); x++) out[y * w + x] = 1;
  };
  for (let y = 0; y < 40; y++) {
    const top = Math.round(y * sy);
    const height = Math.max(1, Math.round((y + 1) * sy) - top);
    let x0 = -1;
    for (let x = 0; x <= 72; x++) {
      const on = x < 72 && getPx(screen, x, y) === 1;
      if (on && x0 < 0) x0 = x;
      else if (!on && x0 >= 0) {
        const left = Math.round(x0 * sx);
        fill(left, top, Math.max(1, Math.round(x * sx) - left), height);
        x0 = -1;
      }
    }
  }
  return out.join('');
}

// The keyboard's screens as a picture for a person to look at: the 3 × 3 block, screen 10 below it (a WebDriver
// screenshot of the page may outlast its time-out while a game beats).
function keyScreensPng(screens, name) {
  const Z = 3;
  const W = (72 * 3 + 8 * 2) * Z;
  const H = (40 * 4 + 8 * 3) * Z;
  const raw = Buffer.alloc((W + 1) * H, 64);
  for (let y = 0; y < H; y++) {
    raw[y * (W + 1)] = 0;
    for (let x = 0; x < W; x++) {
      const [col, cx, row, cy] = [Math.floor(x / Z / 80), (x / Z | 0) % 80, Math.floor(y / Z / 48), (y / Z | 0) % 48];
      const i = row < 3 ? row * 3 + col : (col === 0 ? 9 : -1);
      if (i >= 0 && cx < 72 && cy < 40) raw[y * (W + 1) + 1 + x] = getPx(screens[i], cx, cy) ? 255 : 0;
    }
  }
  const crc = (b) => {
    let c = ~0;
    for (const v of b) {
      c ^= v;
      for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
    }
    return ~c >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(W, 0);
  head.writeUInt32BE(H, 4);
  head[8] = 8; // 8-bit grey
  mkdirSync(shotsDir, { recursive: true });
  writeFileSync(join(shotsDir, name), Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]));
}

async function shot(session, name) {
  mkdirSync(shotsDir, { recursive: true });
  writeFileSync(join(shotsDir, name), Buffer.from(await session.screenshot(), 'base64'));
}

// Presses key `k` until `taken()` holds: a screen ignores presses for its first moments, and the page may be
// stalled when the press comes; each press waits for the answer before the next one goes. A press that still
// arrives after the screen took an earlier one meets a screen that ignores it (the chosen menu and final screen,
// Simon before its sequence or after a mistake).
async function pressUntil(device, k, taken, what) {
  await waitFor(async () => {
    if (await taken()) return true;
    device.tap(k);
    return waitFor(taken, { timeout: 2500, what }).then(() => true, () => false);
  }, { timeout: 90000, every: 0, what });
}

test('games asked on the keyboard: menu, Simon, final screen, the live view, the demonstration, and the score kept', async () => {
  const model = new KeyboardModel({ profiles: 2 });
  const device = VirtualDevice.withModel(model, { kind: 'keyboard', serial: 'KB1' });
  const dir = makeLinkDir();
  const port = await attachPty(device, { dir, name: 'teclado' });
  const box = sandbox();
  let session;
  let stage = 'start';
  try {
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: serialPortsValue([port]) });
    const text = (sel) => session.exec(`return document.querySelector(${JSON.stringify(sel)})?.textContent ?? null`);
    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 30000, what: 'connection' });
    await waitFor(() => device.mirroring, { what: 'the keyboard mirroring its screens' });

    stage = 'the menu';
    // "juegos" on the keyboard: the menu comes up on its screens, with the exit icon on screen 10.
    const left = () => count(device.received, 'GAME:0') > 0;
    assert.ok(!left());
    device.gameOpen();
    await waitFor(() => model.runtime.mode === 'GAME' && device.frames.length > 0, { timeout: 60000, what: 'the menu frame' });
    assert.equal(device.frames[0].mask, 1023, 'the first frame holds every screen');
    assert.ok(lit(device.screens[9]) > 50, 'screen 10 shows the exit icon');
    assert.ok(!simonBoard(device), 'the menu shows the games, not a board');

    stage = 'choosing Simon';
    // Simon is on screen 2: the menu marks the choice, then Simon's board follows.
    await pressUntil(device, 2, () => inverted(device.screens[1]) || simonBoard(device), 'the menu to take Simon');
    await waitFor(() => simonBoard(device), { timeout: 60000, what: "Simon's board" });

    stage = "Simon's light and the live view";
    // The first light of the sequence; once it is out, the live view shows the keyboard's screens as the game drew
    // them.
    let expected = -1;
    await waitFor(() => (expected = litKey(device)) >= 0, { timeout: 60000, what: 'the lit key' });
    keyScreensPng(device.screens, 'fullstack-games-keyscreens.png');
    await waitFor(() => litKey(device) < 0, { timeout: 60000, what: 'the light to go out' });
    await waitFor(async () => {
      const shown = await liveScreens(session);
      return device.screens.every((s, i) => shown[i] && shown[i].b === painted(s, shown[i].w, shown[i].h));
    }, { timeout: 60000, what: "the live view to show Simon's board" });

    stage = 'the wrong key';
    // A wrong key (one that no choice of the final screen answers): Simon takes presses once the whole sequence
    // has been shown, marks the wrong key and ends.
    const wrong = expected === 0 ? 1 : 0;
    const other = [2, 3, 4, 5].find((i) => i !== expected);
    await pressUntil(device, wrong + 1, () => !same(device.screens[wrong], device.screens[other]), 'Simon to take the wrong key');

    stage = 'the final screen';
    // The final screen; "salir" (screen 9) leaves the games.
    await waitFor(() => finalScreen(device), { timeout: 60000, what: 'the final screen' });
    await pressUntil(device, 9, () => inverted(device.screens[8]) || left(), 'the final screen to take "salir"');
    await waitFor(() => left() && model.runtime.mode === 'NORMAL', { timeout: 60000, what: 'GAME:0' });

    stage = 'the games view';
    await session.exec('document.getElementById("btn-games").click(); return true;');
    await waitFor(async () => (await text('.game-item.is-selected .game-item-name')) === 'Simon', { what: 'Simon selected' });
    await waitFor(async () => (await text('.game-item.is-selected .game-item-meta')) === 'Récord 0 · 1 partida', { what: "Simon's record" });

    stage = 'the demonstration';
    // The keyboard's demonstration hands over to a game: the program's bot plays Topos alone, the games view
    // follows it live, and when the game is over the keyboard leaves the game mode.
    const frames = device.frames.length;
    const leaves = count(device.received, 'GAME:0');
    device.send('EV:DEMO:JUEGO');
    await waitFor(() => device.received.includes('GAME:1:AUTO'), { timeout: 30000, what: 'the demonstration to ask for the game mode' });
    await waitFor(async () => (await text('#game-live .game-live-tag')) === 'Topos', { timeout: 30000, what: 'Topos in the live panel' });
    await waitFor(async () => Number((await text('#game-live-estado'))?.split(' ')[0]) > 0, { timeout: 60000, what: 'the bot to hit a mole' });
    assert.ok(device.frames.length > frames, "the demonstration's frames reach the keyboard");
    await waitFor(() => count(device.received, 'GAME:0') > leaves && model.runtime.mode === 'NORMAL', { timeout: 120000, what: 'the demonstration to end' });
  } catch (err) {
    err.message = `${stage}: ${err.message}`;
    throw err;
  } finally {
    await session?.close();
    await waitFor(async () => (await findWindows()).length === 0, { timeout: 15000, what: 'the window to close' }).catch(() => {});
    await port.close();
    removeLinkDir(dir);
  }
  const config = JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
  assert.equal(config.juegos.simon.partidas, 1);
  assert.equal(config.juegos.simon.mejor, 0);
  assert.equal(config.juegos.simon.historial.length, 1);
  assert.equal(config.juegos.topos, undefined, 'a demonstration keeps no score');

  // After a restart, with the keyboard back, the games view still has Simon's record.
  const dir2 = makeLinkDir();
  const port2 = await attachPty(VirtualDevice.withModel(new KeyboardModel({ profiles: 2 }), { kind: 'keyboard', serial: 'KB1' }), { dir: dir2, name: 'teclado' });
  let again;
  try {
    stage = 'the restart';
    again = await openSession({ ...box.env, TEKO_SERIAL_PORTS: serialPortsValue([port2]) });
    const text = (sel) => again.exec(`return document.querySelector(${JSON.stringify(sel)})?.textContent ?? null`);
    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 30000, what: 'connection' });
    await again.exec('document.getElementById("btn-games").click(); return true;');
    await waitFor(() => again.exec('const b = document.querySelector(\'.game-item[data-id="simon"]\'); b?.click(); return !!b;'), { what: 'the games list' });
    await waitFor(async () => (await text('.game-item.is-selected .game-item-meta')) === 'Récord 0 · 1 partida', { what: "Simon's record after a restart" });
    await waitFor(async () => (await again.exec('return !document.getElementById("app-splash")')) === true, { timeout: 30000, what: 'start-up screen' });
    await shot(again, 'fullstack-games-view.png');
  } catch (err) {
    err.message = `${stage}: ${err.message}`;
    throw err;
  } finally {
    await again?.close();
    await port2.close();
    removeLinkDir(dir2);
  }
  box.cleanup();
});

// Closing the window in the middle of a game hides it to the tray and destroys its page: the page first ends the
// session as "Cerrar juegos" does, so the keyboard leaves its game mode instead of keeping a frozen picture.
test('closing the window in the middle of a game tells the keyboard to leave its game mode', async () => {
  const model = new KeyboardModel({ profiles: 1 });
  const device = VirtualDevice.withModel(model, { kind: 'keyboard', serial: 'KB1' });
  const dir = makeLinkDir();
  const port = await attachPty(device, { dir, name: 'teclado' });
  const box = sandbox();
  // The desktop shows tray icons, so closing hides the window to the tray.
  const bus = await startDesktopBus({ host: true });
  let session;
  try {
    session = await openSession({ ...box.env, ...bus.env, TEKO_SERIAL_PORTS: serialPortsValue([port]) });
    await bus.wait((s) => s.get === 'IsStatusNotifierHostRegistered', 'the program asking for a tray host');
    const text = (sel) => session.exec(`return document.querySelector(${JSON.stringify(sel)})?.textContent ?? null`);
    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 30000, what: 'connection' });
    await waitFor(async () => (await session.exec('return !document.getElementById("app-splash")')) === true, { timeout: 30000, what: 'start-up screen' });
    await session.exec('document.getElementById("btn-games").click(); return true;');
    await waitFor(() => session.exec(`const b = document.querySelector('.game-item[data-id="topos"]'); b?.click(); return !!b;`), { what: 'the games list' });
    await waitFor(() => session.exec('const b = document.querySelector(".game-play"); if (b && !b.disabled) b.click(); return !!b && !b.disabled;'),
      { timeout: 30000, what: 'the play button' });
    await waitFor(async () => (await text('#game-live .game-live-tag')) === 'Topos', { timeout: 30000, what: 'Topos running' });
    await waitFor(() => model.runtime.mode === 'GAME' && device.frames.length > 0, { timeout: 30000, what: "Topos' frames" });
    assert.equal(count(device.received, 'GAME:0'), 0);
    await session.exec('window.dalu.close(); return true;').catch(() => {});
    await waitFor(() => count(device.received, 'GAME:0') === 1 && model.runtime.mode === 'NORMAL', { timeout: 10000, what: 'GAME:0' });
    await waitFor(async () => (await findWindows()).length === 0, { timeout: 10000, what: 'the window to go' });
  } finally {
    await session?.close();
    await waitFor(async () => (await findWindows()).length === 0, { timeout: 15000, what: 'the window to close' }).catch(() => {});
    await bus.stop();
    await port.close();
    removeLinkDir(dir);
    box.cleanup();
  }
});
