import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { createGamesSession, formatScore, nextScoreRecord } from '../../web/src/games/session.js';
import { setPx } from '../../web/src/games/kit.js';
import { FakeClock } from './support/fake-clock.js';
import { gameRig } from './support/game-rig.js';

// A short game: over at the first key press on screens 1-9, scoring that screen's number.
const quick = (id, extra = {}) => ({
  id,
  nombre: id.toUpperCase(),
  icono: '',
  unidad: 'puntos',
  mejorSiMenor: false,
  crear() {
    const g = {
      terminado: false,
      puntos: 0,
      estado: 'jugando',
      tecla(r) {
        if (r.pulsada && r.pantalla && r.pantalla <= 9) {
          g.puntos = r.pantalla;
          g.terminado = true;
        }
      },
      dibujar(s) {
        setPx(s[0], 0, 0);
      },
    };
    return g;
  },
  ...extra,
});

async function sessionRig({ games = [quick('uno'), quick('dos')], config = {} } = {}) {
  const rig = await gameRig();
  const timers = new FakeClock();
  const stored = { ...config };
  const patches = [];
  const session = createGamesSession({
    games,
    loop: rig.loop,
    client: rig.client,
    config: {
      load: async () => structuredClone(stored),
      patch: async (patch) => {
        patches.push(structuredClone(patch));
        stored.juegos = { ...(stored.juegos ?? {}), ...patch.juegos };
        return true;
      },
    },
    timers,
    now: rig.now,
    clock: () => 1700000000000,
  });
  const events = [];
  session.onGamesEvent((name, payload) => events.push([name, payload]));
  const until = async (cond, what, max = 3000) => {
    for (let i = 0; i < max && !cond(); i++) await rig.beats(1, 4);
    assert.ok(cond(), `waited for ${what}`);
  };
  const tap = async (key) => {
    rig.device.key(key, true);
    rig.device.key(key, false);
    await rig.settle();
  };
  return { ...rig, rig, session, timers, stored, patches, events, until, tap };
}

const modeCommands = (device) => device.received.filter((l) => /^GAME:[01]/.test(l));

describe('games session against the virtual keyboard', () => {
  it('menu → game → final screen → menu → out, with GAME:0 only at the end', async () => {
    const s = await sessionRig();
    const done = s.session.openGames({});
    await s.until(() => s.session.gamesState().partida, 'the menu');
    assert.equal(s.session.gamesState().titulo, 'Menú de juegos');
    await s.tap(2); // too early: ignored
    await s.beats(10);
    assert.equal(s.session.gamesState().titulo, 'Menú de juegos');
    await s.beats(90);
    await s.tap(2);
    await s.until(() => s.session.gamesState().titulo === 'DOS' && s.session.gamesState().partida, 'the game');
    await s.beats(1);
    await s.tap(7);
    await s.until(() => s.session.gamesState().titulo === 'Fin de partida' && s.session.gamesState().partida, 'the final screen');
    const partida = s.events.find(([n]) => n === 'partida')[1];
    assert.deepEqual({ ...partida, juego: partida.juego.id }, { juego: 'dos', puntos: 7, record: false, partidas: 1, stats: null });
    assert.deepEqual(s.stored.juegos.dos, { mejor: 7, partidas: 1, historial: [{ t: 1700000000000, p: 7 }] });
    await s.beats(250);
    await s.tap(8); // "menu"
    await s.until(() => s.session.gamesState().titulo === 'Menú de juegos' && s.session.gamesState().partida, 'the menu again');
    await s.beats(100);
    await s.tap(10); // key 10 on the menu closes the games
    await done;
    assert.deepEqual(modeCommands(s.device), ['GAME:1', 'GAME:1', 'GAME:1', 'GAME:1', 'GAME:0']);
    assert.equal(s.session.gamesActive(), false);
    assert.equal(s.model.runtime.mode, 'NORMAL');
  });

  it('a stalled page still takes a press made after the quiet time has really passed, on the menu and the final screen', async () => {
    const s = await sessionRig();
    const done = s.session.openGames({});
    await s.until(() => s.session.gamesState().partida, 'the menu');
    // the page is busy: two beats a second apart move the game clock by 100 ms each
    await s.beats(2, 1000);
    await s.tap(2);
    await s.until(() => s.session.gamesState().titulo === 'DOS' && s.session.gamesState().partida, 'the game', 60);
    await s.beats(1);
    await s.tap(3);
    await s.until(() => s.session.gamesState().titulo === 'Fin de partida' && s.session.gamesState().partida, 'the final screen');
    await s.tap(9); // right away: still quiet
    await s.beats(1, 4);
    assert.equal(s.session.gamesState().titulo, 'Fin de partida');
    await s.beats(2, 600);
    await s.tap(9); // "salir" after 1.2 s, on a game clock of about 200 ms
    await s.until(() => !s.session.gamesActive(), 'the end of the session');
    await done;
    assert.equal(modeCommands(s.device).at(-1), 'GAME:0');
  });

  it('the second better game is a record shown on the final screen; a worse one is not', async () => {
    const s = await sessionRig({ config: { juegos: { uno: { mejor: 3, partidas: 1, historial: [{ t: 1, p: 3 }] } } } });
    const done = s.session.openGames({ juegoId: 'uno' });
    await s.until(() => s.session.gamesState().partida, 'the game');
    await s.tap(5);
    await s.until(() => s.session.gamesState().titulo === 'Fin de partida' && s.session.gamesState().partida, 'final');
    assert.equal(s.events.find(([n]) => n === 'partida')[1].record, true);
    assert.match(s.session.gamesState().partida.estado, /^UNO: 5 \(récord 5\)$/);
    assert.equal(s.session.gamesState().partida.record, true);
    await s.beats(250);
    await s.tap(7); // "otra"
    await s.until(() => s.session.gamesState().titulo === 'UNO' && s.session.gamesState().partida, 'again');
    await s.tap(1);
    await s.until(() => s.events.filter(([n]) => n === 'partida').length === 2, 'second result');
    assert.equal(s.events.filter(([n]) => n === 'partida')[1][1].record, false);
    assert.equal(s.stored.juegos.uno.partidas, 3);
    assert.equal(s.stored.juegos.uno.mejor, 5);
    await s.until(() => s.session.gamesState().titulo === 'Fin de partida' && s.session.gamesState().partida, 'final');
    s.session.closeGames();
    await done;
    assert.equal(modeCommands(s.device).at(-1), 'GAME:0');
  });

  it('when the keyboard leaves the game mode the session stops without GAME:0', async () => {
    const s = await sessionRig();
    const done = s.session.openGames({ juegoId: 'uno' });
    await s.until(() => s.session.gamesState().partida, 'the game');
    s.device.send('MODE:NORMAL');
    await done;
    assert.deepEqual(modeCommands(s.device), ['GAME:1']);
  });

  it('a refusal of the game mode reaches the caller, and an automatic request raises it as "error"', async () => {
    const s = await sessionRig();
    s.model.userMenu(true);
    await assert.rejects(s.session.openGames({}), /GAME_BUSY/);
    assert.equal(s.session.gamesActive(), false);
    s.session.wireGameAutoStart();
    s.device.send('GAME:OPEN');
    await s.settle();
    await s.settle();
    assert.deepEqual(s.events.filter(([n]) => n === 'error').map(([, t]) => t), ['ERR:GAME_BUSY']);
  });

  it('opens by itself on GAME:OPEN and on the device\'s game state, holding the state back after a session', async () => {
    const s = await sessionRig();
    s.session.wireGameAutoStart();
    await s.timers.advance(1200);
    assert.equal(s.device.received.at(-1), 'GET_STATE', 'asked 1200 ms after wiring while connected');
    s.device.send('GAME:OPEN');
    await s.until(() => s.session.gamesState().partida, 'the menu');
    s.session.closeGames();
    await s.until(() => !s.session.gamesActive(), 'closed');
    s.device.send('STATE:MODE:GAME');
    await s.settle();
    assert.equal(s.session.gamesActive(), false, 'held back');
    s.advance(2500);
    s.device.send('STATE:MODE:GAME');
    await s.settle();
    assert.equal(s.session.gamesActive(), true);
    s.session.closeGames();
    await s.until(() => !s.session.gamesActive(), 'closed');
    s.device.send('GAME:OPEN');
    await s.settle();
    assert.equal(s.session.gamesActive(), true, 'a request by the user is not held back');
    s.session.closeGames();
  });
});

describe('demonstration', () => {
  const botGame = (id) => quick(id, { bot: () => ({ paso: () => [], soltar: () => [{ tipo: 'tecla', tecla: 4, pantalla: 4, pulsada: true }] }) });

  it('rotates its games, stops after 35 s with GAME:0, and a person can take over', async () => {
    const s = await sessionRig({ games: [botGame('topos'), botGame('simon'), quick('blackjack')] });
    const first = s.session.startDemo();
    await s.until(() => s.session.gamesState().partida, 'the first demo game');
    assert.equal(s.session.soloGame(), 'TOPOS');
    assert.equal(s.device.received.includes('GAME:1:AUTO'), true);
    await s.timers.advance(35000);
    assert.equal(await first, true);
    assert.equal(modeCommands(s.device).at(-1), 'GAME:0');
    assert.equal(s.session.soloGame(), null);

    const second = s.session.startDemo();
    await s.until(() => s.session.gamesState().partida, 'the second demo game');
    assert.equal(s.session.gamesState().juego, 'simon');
    assert.equal(await s.session.startDemo(), false, 'one at a time');
    s.device.send('EV:DEMO:2');
    s.session.handOverDemo(); // what the connection start-up does on that line
    await s.beats(1);
    assert.equal(s.session.soloGame(), null);
    await s.timers.advance(40000);
    assert.equal(s.session.gamesActive(), true, 'no time limit once a person plays');
    // the released bot's pending press finished the game: the final screen follows, nothing recorded
    await s.until(() => s.session.gamesState().titulo === 'Fin de partida' && s.session.gamesState().partida, 'final');
    assert.equal(s.session.gamesState().partida.record, false);
    assert.equal(s.patches.length, 0);
    s.session.closeGames();
    assert.equal(await second, true);

    const third = s.session.startDemo();
    await s.until(() => s.session.gamesState().partida, 'third');
    assert.equal(s.session.gamesState().juego, 'topos', 'blackjack has no bot');
    s.session.closeGames();
    await third;
  });
});

describe('scores', () => {
  const def = { id: 'x', mejorSiMenor: true, detalle: ['a', 'b'] };

  it('are read and written only through the configuration owner it is given, never the window\'s bridge', async () => {
    const touched = [];
    const saved = globalThis.window;
    globalThis.window = { dalu: { getConfig: async () => touched.push('get') && {}, setConfig: async () => touched.push('set') } };
    try {
      const rig = await gameRig();
      const bare = createGamesSession({ games: [], loop: rig.loop, client: rig.client, timers: new FakeClock(), now: rig.now });
      const errors = [];
      bare.onGamesEvent('error', (text) => errors.push(text));
      assert.deepEqual(await bare.loadScores(), {});
      await bare.recordScore({ id: 'x', unidad: 'puntos' }, 3, null);
      assert.deepEqual(errors, ['No se pudo guardar la puntuación']);
      assert.deepEqual(touched, []);
    } finally {
      globalThis.window = saved;
    }
  });

  it('skips damaged history entries when read and never writes them back', async () => {
    const s = await sessionRig({ config: { juegos: { uno: { mejor: 4, partidas: 2, historial: [null, 'x', { t: 1, p: 4 }, { p: '7' }] } } } });
    assert.deepEqual((await s.session.loadScores()).uno.historial, [{ t: 1, p: 4 }]);
    await s.session.recordScore(s.session.findGame('uno'), 6, null);
    assert.deepEqual(s.patches.at(-1).juegos.uno.historial, [{ t: 1, p: 4 }, { t: 1700000000000, p: 6 }]);
    assert.deepEqual(nextScoreRecord(def, { historial: [null, { t: 2, p: 5 }] }, 3, null, 9).record.historial.map((e) => e.p), [5, 3]);
  });

  it('keeps the last 30 games, the lowest best for lower-is-better, level bests and statistics', () => {
    let rec = null;
    for (let i = 0; i < 31; i++) rec = nextScoreRecord(def, rec, 100 + i, { niveles: [i, 50 - i] }, i).record;
    assert.equal(rec.partidas, 31);
    assert.equal(rec.historial.length, 30);
    assert.equal(rec.historial[0].t, 1);
    assert.equal(rec.mejor, 100);
    assert.deepEqual(rec.mejorDetalle, [0, 20]);
    const stats = { id: 's', mejorSiMenor: false };
    const a = nextScoreRecord(stats, null, 5, { suma: { total: 2, tanque: 1 }, max: { zona: 2 } }, 0);
    assert.equal(a.esRecord, true);
    const b = nextScoreRecord(stats, { ...a.record, saldo: 40 }, 3, { suma: { total: 3 }, max: { zona: 1 } }, 0);
    assert.equal(b.esRecord, false);
    assert.deepEqual(b.record.totales, { suma: { total: 5, tanque: 1 }, max: { zona: 2 } });
    assert.equal(b.record.saldo, 40);
  });

  it('formats scores for the key screens, and for the page the Spanish way', () => {
    const cases = [
      // unit, value, key screens, page
      ['ms', 12345, '12.3s', '12,3 s'],
      ['ms', 5700, '5.7s', '5,7 s'],
      ['reaccion', 251.6, '252ms', '252 ms'],
      ['reaccion', 12345, '12345ms', '12.345 ms'],
      ['puntos', 7.4, '7', '7'],
      ['puntos', 12345, '12345', '12.345'],
      ['puntos', null, '-', '—'],
      ['puntos', undefined, '-', '—'],
    ];
    for (const [unit, value, short, long] of cases) {
      assert.equal(formatScore(unit, value, true), short, `${unit} ${value} on the keys`);
      assert.equal(formatScore(unit, value), long, `${unit} ${value} on the page`);
    }
  });
});
