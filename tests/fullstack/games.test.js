// The real program with the virtual keyboard on a pseudo-terminal: "juegos" asked on the keyboard opens the menu
// on its screens, a game is chosen and played, the final screen shows, the live view shows the game's frames,
// and the score is in the configuration file once the program has ended.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { buildDir, findWindows, openSession, sandbox, waitFor } from './support/teko.js';
import { VirtualDevice } from '../virtual-device/device.js';
import { attachPty, makeLinkDir, removeLinkDir, serialPortsValue } from '../virtual-device/pty.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { getPx } from '../../web/src/games/kit.js';
import { FINAL_QUIET_MS, MENU_QUIET_MS } from '../../web/src/games/screens.js';

const shotsDir = join(buildDir, 'screenshots');
const lit = (screen) => screen.reduce((n, b) => n + [...b.toString(2)].filter((c) => c === '1').length, 0);
// Simon draws a lit key with a ray above the button.
const litKey = (device) => device.screens.slice(0, 9).findIndex((s) => getPx(s, 36, 3) === 1);
// Every screen of the session (menu, game, final screen) starts with a frame of all ten screens.
const fullFrames = (device) => device.frames.filter((f) => f.mask === 1023).length;

async function shot(session, name) {
  mkdirSync(shotsDir, { recursive: true });
  writeFileSync(join(shotsDir, name), Buffer.from(await session.screenshot(), 'base64'));
}

// Waits until the screen whose first frame is the n-th full frame has been shown for `quietMs` of real time
// (the menu and the final screen ignore presses before that, however busy the page is).
async function shownFor(device, n, quietMs, what) {
  // a busy page slows the games' own clocks (a beat adds at most 100 ms), so the screens may take their time
  await waitFor(() => fullFrames(device) >= n, { timeout: 90000, what });
  const since = Date.now();
  await waitFor(() => Date.now() - since > quietMs + 100, { what: `${what} past its quiet time` });
}

test('games asked on the keyboard: menu, Simon, final screen, the live view, and the score kept', async () => {
  const model = new KeyboardModel({ profiles: 2 });
  const device = VirtualDevice.withModel(model, { kind: 'keyboard', serial: 'KB1' });
  const dir = makeLinkDir();
  const port = await attachPty(device, { dir, name: 'teclado' });
  const box = sandbox();
  let session;
  try {
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: serialPortsValue([port]) });
    const text = (sel) => session.exec(`return document.querySelector(${JSON.stringify(sel)})?.textContent ?? null`);
    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 30000, what: 'connection' });
    await waitFor(() => device.mirroring, { what: 'the keyboard mirroring its screens' });

    // "juegos" on the keyboard: the menu comes up on its screens.
    device.gameOpen();
    await waitFor(() => model.runtime.mode === 'GAME' && device.frames.length > 0, { what: 'the menu frame' });
    assert.equal(device.frames[0].mask, 1023, 'the first frame holds every screen');
    assert.ok(lit(device.screens[9]) > 50, 'screen 10 shows the exit icon');
    await shownFor(device, 1, MENU_QUIET_MS, 'the menu');
    device.tap(2); // Simon

    // The first light of the sequence, then a wrong key: the game is over.
    let expected = -1;
    await waitFor(() => (expected = litKey(device)) >= 0, { timeout: 60000, what: 'the lit key' });
    await shot(session, 'fullstack-games-keyscreens.png');
    const keyCanvasLit = await session.exec(`const c = document.querySelector('#hw-key-${expected + 1} canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i] > 127) n++; return n;`);
    assert.ok(keyCanvasLit > 100, 'the live view shows the lit key of the game');
    await waitFor(() => litKey(device) < 0, { timeout: 30000, what: 'the light to go out' });
    // Simon takes presses once the whole sequence has been shown: a wrong key, again until the game answers it
    // (presses before that are ignored and change nothing).
    const shown = device.frames.length;
    await waitFor(() => {
      if (device.frames.length > shown) return true;
      device.tap(expected === 0 ? 2 : 1);
      return false;
    }, { every: 300, timeout: 60000, what: 'Simon to take the wrong key' });

    // The final screen, then "salir" (key 9) leaves the games.
    await shownFor(device, 3, FINAL_QUIET_MS, 'the final screen');
    device.tap(9);
    await waitFor(() => device.received.includes('GAME:0') && model.runtime.mode === 'NORMAL', { what: 'GAME:0' });

    await session.exec('document.getElementById("btn-games").click(); return true;');
    await waitFor(async () => (await text('.game-item.is-selected .game-item-name')) === 'Simon', { what: 'Simon selected' });
    assert.equal(await text('.game-item.is-selected .game-item-meta'), 'Récord 0 · 1 partida');
    await shot(session, 'fullstack-games-view.png');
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
  box.cleanup();
});
