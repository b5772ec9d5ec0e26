import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { setPx } from '../../web/src/games/kit.js';
import { gameRig } from './support/game-rig.js';

// A small game: each key press lights one more pixel on screen 1; it remembers what it was given.
function probe({ throwOnTick = false } = {}) {
  const seen = { ticks: [], keys: [], acks: [], sent: [], instance: null };
  const def = {
    id: 'probe',
    nombre: 'Probe',
    crear(ctx) {
      const g = {
        ctx,
        lit: 0,
        terminado: false,
        puntos: 0,
        tick(dt) {
          if (throwOnTick) throw new Error('boom');
          seen.ticks.push(dt);
        },
        tecla(r) {
          seen.keys.push(r);
          if (r.pulsada) g.lit += 1;
          g.puntos = g.lit;
        },
        acuse(r) {
          seen.acks.push(r.n);
        },
        enviado(n) {
          seen.sent.push(n);
        },
        dibujar(screens) {
          for (let x = 0; x < g.lit; x++) setPx(screens[0], x, 0);
        },
      };
      seen.instance = g;
      return g;
    },
  };
  return { def, seen };
}

const headers = (bridge) => bridge.frames.map((f) => new TextDecoder().decode(f.subarray(1, f.indexOf(0x0a, 1))));

describe('game loop against the virtual keyboard', () => {
  it('starts the game mode, sends a full first frame, then only changes, and the keyboard shows them', async () => {
    const rig = await gameRig();
    const { def, seen } = probe();
    const handle = rig.loop.runGame(def, {});
    await rig.settle();
    assert.equal(rig.model.runtime.mode, 'GAME');
    assert.equal(rig.beat.periods[0], 4);
    await rig.beats(1);
    assert.deepEqual(headers(rig.bridge), ['GAME_BIN:1023:0']);
    await rig.beats(3);
    assert.equal(rig.bridge.frames.length, 1, 'a still picture sends nothing');
    const pressedAt = Math.floor(rig.now() * 1000) >>> 0;
    rig.device.key(4, true);
    await rig.settle();
    await rig.beats(1);
    assert.deepEqual(headers(rig.bridge), ['GAME_BIN:1023:0', 'GAME_BIN:1:1']);
    assert.equal(rig.device.screens[0][0] & 1, 1, 'the keyboard drew the new pixel');
    assert.deepEqual(seen.sent, [0, 1]);
    assert.deepEqual(seen.acks, [0, 1]);
    assert.equal(seen.keys[0].us, pressedAt);
    handle.cancelar();
    assert.deepEqual(await handle.resultado, { motivo: 'cancelado', puntos: 1, valor: null, detalle: null });
    assert.equal(rig.beat.running, 0);

    const second = rig.loop.runGame(probe().def, {});
    await rig.settle();
    await rig.beats(1);
    assert.equal(headers(rig.bridge).at(-1), 'GAME_BIN:1023:2', 'the count goes on across games');
    second.cancelar();
  });

  it('sends GAME_SHOW once a second while nothing changes', async () => {
    const rig = await gameRig();
    const handle = rig.loop.runGame(probe().def, {});
    await rig.settle();
    await rig.beats(1);
    await rig.beats(250, 10);
    const shows = rig.device.received.filter((l) => l === 'GAME_SHOW').length;
    assert.equal(rig.bridge.frames.length, 1);
    assert.equal(shows, 2);
    handle.cancelar();
  });

  it('keeps at most three frames unacknowledged and gives up waiting after 500 ms', async () => {
    const rig = await gameRig({ deviceOptions: { onFrame: () => null } });
    const { def, seen } = probe();
    const handle = rig.loop.runGame(def, {});
    await rig.settle();
    for (let i = 0; i < 5; i++) {
      seen.instance.lit += 1; // a new picture every beat
      await rig.beats(1);
    }
    assert.equal(rig.bridge.frames.length, 3);
    seen.instance.lit += 1;
    await rig.beats(1, 480);
    assert.equal(rig.bridge.frames.length, 3);
    await rig.beats(1, 30);
    assert.equal(rig.bridge.frames.length, 4);
    rig.device.send('GAME:SHOWN:3:0');
    await rig.settle();
    seen.instance.lit += 1;
    await rig.beats(1);
    assert.equal(rig.bridge.frames.length, 5);
    handle.cancelar();
  });

  it('after ERR:GAME_BIN_TIMEOUT the next frame holds all screens though nothing changed', async () => {
    const rig = await gameRig();
    const handle = rig.loop.runGame(probe().def, {});
    await rig.settle();
    await rig.beats(2);
    rig.device.send('ERR:GAME_BIN_TIMEOUT');
    await rig.settle();
    await rig.beats(1);
    assert.deepEqual(headers(rig.bridge), ['GAME_BIN:1023:0', 'GAME_BIN:1023:1']);
    handle.cancelar();
  });

  it('the keyboard drops a frame whose bytes stop coming and asks for a full one', async () => {
    const rig = await gameRig();
    const { device } = rig;
    device.feed('GAME:1\n');
    device.feed(new TextEncoder().encode('\nGAME_BIN:1:9\n'));
    device.feed(new Uint8Array(100));
    rig.advance(300);
    const out = device.feed('GAME_SHOW\n');
    assert.deepEqual(out, ['ERR:GAME_BIN_TIMEOUT']);
    assert.deepEqual(device.received.at(-1), 'GAME_SHOW', 'the line after the dropped frame is read as a line');
    assert.equal(device.frames.length, 0);
  });

  it('key 10 leaves with "salir" and its release never reaches the game; other reasons end it too', async () => {
    const rig = await gameRig();
    const { def, seen } = probe();
    const handle = rig.loop.runGame(def, {});
    await rig.settle();
    await rig.beats(1);
    rig.device.key(10, true);
    rig.device.key(10, false);
    await rig.settle();
    assert.equal((await handle.resultado).motivo, 'salir');
    assert.deepEqual(seen.keys, []);

    for (const [line, motivo] of [['MODE:NORMAL', 'menu'], ['ERR:GAME_OFF', 'menu'], ['GAME:TIMEOUT', 'timeout']]) {
      const h = rig.loop.runGame(probe().def, {});
      await rig.settle();
      await rig.beats(1);
      rig.device.send(line);
      await rig.settle();
      assert.equal((await h.resultado).motivo, motivo, line);
    }
    const gone = rig.loop.runGame(probe().def, {});
    await rig.settle();
    rig.bridge.detach();
    assert.equal((await gone.resultado).motivo, 'desconectado');
  });

  it('a game that throws ends with "error" and the [juegos] line', async () => {
    const rig = await gameRig();
    const handle = rig.loop.runGame(probe({ throwOnTick: true }).def, {});
    await rig.settle();
    await rig.beats(1);
    assert.equal((await handle.resultado).motivo, 'error');
    assert.equal(rig.logged[0][0], '[juegos] el juego ha fallado:');
    assert.equal(rig.beat.running, 0);
  });

  it('a pause of two seconds advances the game clock by 100 ms only', async () => {
    const rig = await gameRig();
    const { def, seen } = probe();
    const handle = rig.loop.runGame(def, {});
    await rig.settle();
    await rig.beats(1, 2000);
    assert.deepEqual(seen.ticks, [100]);
    handle.cancelar();
  });

  it('fails its result when the keyboard refuses the game mode (its own menu is open)', async () => {
    const rig = await gameRig();
    rig.model.userMenu(true);
    const handle = rig.loop.runGame(probe().def, {});
    await assert.rejects(handle.resultado, /ERR:GAME_BUSY/);
    assert.equal(rig.beat.running, 0);
  });

  it('a bot may not press key 10; released, it hands over its pending releases', async () => {
    const rig = await gameRig();
    const { def, seen } = probe();
    const bot = () => ({
      paso: () => [
        { tipo: 'tecla', tecla: 10, pantalla: null, pulsada: true },
        { tipo: 'tecla', tecla: 3, pantalla: 3, pulsada: true },
      ],
      soltar: () => [{ tipo: 'tecla', tecla: 3, pantalla: 3, pulsada: false }],
    });
    const handle = rig.loop.runGame(def, { bot, auto: true });
    await rig.settle();
    assert.equal(rig.device.received.includes('GAME:1:AUTO'), true);
    await rig.beats(1);
    handle.soltarBot();
    await rig.beats(1);
    assert.deepEqual(seen.keys.map((k) => [k.tecla, k.pulsada, k.us]), [[3, true, null], [3, false, null]]);
    handle.cancelar();
    assert.equal((await handle.resultado).motivo, 'cancelado');
  });
});
