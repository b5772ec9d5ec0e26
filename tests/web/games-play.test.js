import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { newScreens, getPx } from '../../web/src/games/kit.js';
import { moleLife, topos } from '../../web/src/games/topos.js';
import { simon, speedFactor } from '../../web/src/games/simon.js';
import { frequencyText, sintoniza, zoneWidth } from '../../web/src/games/sintoniza.js';
import { reflejos } from '../../web/src/games/reflejos.js';
import {
  blackjack, handValue, orderedShoe, settleHand, shuffledShoe,
} from '../../web/src/games/blackjack.js';

// A random source that answers the given values in order (each must fit its range), then 0.
function scripted(...values) {
  const fn = (n) => {
    const v = values.length ? values.shift() : 0;
    assert.ok(v >= 0 && v < n, `scripted value ${v} out of range ${n}`);
    fn.calls.push(n);
    return v;
  };
  fn.calls = [];
  return fn;
}

const press = (pantalla, extra = {}) => ({ tipo: 'tecla', tecla: pantalla, pantalla, pulsada: true, us: null, t: 0, ...extra });
const run = (game, ms, step = 4) => {
  for (let t = 0; t < ms; t += step) game.tick(Math.min(step, ms - t));
};
const litCount = (s) => s.reduce((n, b) => n + [...b.toString(2)].filter((c) => c === '1').length, 0);

describe('Topos', () => {
  it('a mole lives 1100 ms less 28 per hit, never under 420', () => {
    assert.deepEqual([0, 10, 24, 25, 40].map(moleLife), [1100, 820, 428, 420, 420]);
  });

  it('hits, misses, escapes and the score never below zero', () => {
    const g = topos.crear({ aleatorio: scripted(4, 0, 0) });
    run(g, 600);
    assert.deepEqual(g.paraBot.topo, { pantalla: 5, desde: 600 });
    g.tecla(press(5));
    assert.equal(g.aciertos, 1);
    assert.equal(g.paraBot.topo, null);
    g.tecla(press(1));
    g.tecla(press(2));
    assert.equal(g.puntos, 0, 'one hit, two misses');
    g.tecla(press(11));
    assert.equal(g.fallos, 2, 'key 11 is not a board key');
    run(g, 140); // the next mole, never on the previous screen
    assert.equal(g.paraBot.topo.pantalla, 1);
    run(g, g.topo.vida + 4); // it escapes at no cost
    assert.equal(g.fallos, 2);
    assert.match(g.estado, /^0 puntos · \d+ s$/);
    run(g, 30000);
    assert.equal(g.terminado, true);
  });

  it('draws the mole rising from its hole, and the score on screen 10', () => {
    const g = topos.crear({ aleatorio: scripted(0) });
    run(g, 600);
    let screens = newScreens();
    g.dibujar(screens);
    const low = litCount(screens[0]);
    run(g, 120);
    screens = newScreens();
    g.dibujar(screens);
    assert.ok(litCount(screens[0]) > low + 200, 'the risen mole covers much more of its screen');
    assert.ok(litCount(screens[1]) < low + 10, 'other screens show only the hole');
    assert.equal(getPx(screens[9], 4, 37), 1, 'the time bar');
  });
});

describe('Simon', () => {
  it('the speed factor falls by 4 % a round won down to 0.55', () => {
    assert.equal(speedFactor(0), 1);
    assert.ok(Math.abs(speedFactor(11) - 0.56) < 1e-9);
    assert.equal(speedFactor(12), 0.55);
  });

  it('shows the sequence, takes the repetition, and a wrong key ends it 1400 ms later', () => {
    const g = simon.crear({ aleatorio: scripted(2, 6) });
    assert.deepEqual(g.secuencia, [3]);
    run(g, 700);
    run(g, 8);
    assert.equal(g.encendida, 3);
    g.tecla(press(3)); // during the showing: nothing
    run(g, 600);
    assert.equal(g.paraBot.repitiendo, true);
    g.tecla(press(3));
    assert.equal(g.rondas, 1);
    assert.equal(g.fase, 'bien');
    run(g, 652);
    assert.deepEqual(g.secuencia, [3, 7]);
    run(g, 700 + 2 * 600 * 0.96 + 8);
    assert.equal(g.fase, 'repetir');
    g.tecla(press(3));
    g.tecla(press(1));
    assert.equal(g.fase, 'error');
    run(g, 1396);
    assert.equal(g.terminado, false);
    run(g, 8);
    assert.equal(g.terminado, true);
    assert.equal(g.puntos, 1);
    assert.equal(g.estado, '1 ronda');
  });
});

describe('Sintoniza', () => {
  it('reads the frequency from the needle and narrows the zone by 4 px a station', () => {
    assert.deepEqual([0, 108, 215].map(frequencyText), ['88.0', '98.0', '107.9']);
    assert.deepEqual([0, 1, 2, 3, 4].map(zoneWidth), [30, 26, 22, 18, 14]);
  });

  it('the clock starts at the first movement; leaving the zone resets the hold', () => {
    // zones: first at 14 + 10 = 24, then 14 + 150 (needle away), ...
    const g = sintoniza.crear({ aleatorio: scripted(10, 150, 10, 150, 10) });
    g.dibujar(newScreens());
    assert.deepEqual(g.paraBot, { jugando: true, numero: 0, cursor: 108, zona: 24, ancho: 30 });
    run(g, 5000);
    g.rueda({ delta: 22 * 70, angulo: 0 }); // needle to 38, inside 24..54
    run(g, 300);
    g.mando({ delta: 22 }); // 12 px left: 26, still inside
    assert.equal(g.aguja, 26);
    run(g, 200);
    g.rueda({ delta: 22 * 10, angulo: 0 }); // 16: outside
    run(g, 4);
    assert.equal(g.mantenido, 0);
    g.rueda({ delta: -22 * 10, angulo: 0 });
    run(g, 600);
    assert.equal(g.encontradas, 1);
    assert.equal(g.ancho, 26);
    assert.equal(g.estado, 'Emisora 2 de 5');
    for (const target of [166, 26, 166, 26]) {
      g.rueda({ delta: -22 * (target - g.aguja), angulo: 0 });
      run(g, 600);
    }
    assert.equal(g.terminado, true);
    assert.equal(g.puntos, 300 + 200 + 4 + 600 + 4 * 600, 'ms from the first movement');
  });

  it('places the next zone away from the needle even when the random source keeps answering the same value', () => {
    let calls = 0;
    const constant = () => {
      calls += 1;
      if (calls > 1000) throw new Error('the random source was asked without end');
      return 10;
    };
    const g = sintoniza.crear({ aleatorio: constant });
    g.dibujar(newScreens());
    assert.equal(g.zona, 24);
    g.rueda({ delta: 22 * 70, angulo: 0 }); // needle to 38, inside 24..54
    run(g, 600);
    assert.equal(g.encontradas, 1);
    // 14 + 10 = 24 would hold the needle again; the starts 8 .. 42 all do, so the 11th free start is 53
    assert.equal(g.zona, 53);
    assert.ok(g.aguja < g.zona - 4, 'the needle lies outside the widened zone');
    assert.ok(calls < 100);
  });
});

describe('Reflejos', () => {
  function started(aleatorio) {
    const g = reflejos.crear({ aleatorio });
    g.tecla(press(5));
    return g;
  }

  it('measures on the device clock across its 32-bit wrap, with false presses as penalties', () => {
    const g = started(scripted(0, 1));
    run(g, 900); // wait 900 + 0, then a target on screen 5 (index 1 of 4, 5, 6)
    assert.equal(g.paraBot.objetivo.pantalla, 5);
    g.enviado(40);
    g.acuse({ tipo: 'acuse', n: 40, us: 4294967000, t: 5000 });
    g.tecla(press(4, { us: 1 }));
    g.tecla(press(6, { us: 2 }));
    g.tecla(press(5, { us: 4294967000 - 5 })); // before it was shown: wraps to a huge time, a false press
    g.tecla(press(5, { us: 249704 }));
    assert.deepEqual(g.tiempos[0], [250 + 300]);
    assert.equal(g.detalle.preciso, true);
  });

  it('without device stamps it falls back to the acknowledgement time and is not precise', () => {
    const g = started(scripted(0, 0));
    run(g, 900);
    g.enviado(3);
    g.acuse({ tipo: 'acuse', n: 4, us: null, t: 1000 });
    g.tecla(press(4, { t: 1321 }));
    assert.deepEqual(g.tiempos[0], [321]);
    assert.equal(g.detalle.preciso, false);
  });

  it('never lights the same key twice in a row, also across levels, and scores the mean', () => {
    const g = started(scripted());
    const targets = [];
    for (let i = 0; i < 9; i++) {
      run(g, 1300 + 900 + 8);
      targets.push(g.paraBot.objetivo.pantalla);
      g.tecla(press(g.paraBot.objetivo.pantalla));
    }
    for (let i = 1; i < targets.length; i++) assert.notEqual(targets[i], targets[i - 1]);
    assert.equal(g.terminado, true);
    assert.equal(g.detalle.niveles.length, 3);
    assert.match(g.estado, /^Media \d+ ms$/);
  });
});

describe('Blackjack', () => {
  const c = (...ranks) => ranks.map((r) => ({ r, s: 0 }));

  it('values hands with soft aces', () => {
    assert.equal(handValue(c(1, 13)), 21);
    assert.equal(handValue(c(1, 1, 9)), 21);
    assert.equal(handValue(c(1, 5, 10)), 16);
    assert.equal(handValue(c(12, 11, 2)), 22);
  });

  it('settles in the order of its rules', () => {
    const cases = [
      [c(10, 9, 5), c(10, 7), 'pasa', 0],
      [c(1, 13), c(1, 12), 'empate', 10],
      [c(1, 13), c(10, 9), 'blackjack', 20],
      [c(10, 9), c(1, 10), 'pierde', 0],
      [c(10, 5), c(10, 6, 9), 'gana', 20],
      [c(10, 8), c(10, 8), 'empate', 10],
      [c(10, 7), c(10, 8), 'pierde', 0],
    ];
    for (const [p, d, resultado, devuelve] of cases) assert.deepEqual(settleHand(p, d, 10), { resultado, devuelve });
  });

  it('shuffles six ordered decks by Fisher-Yates from the end', () => {
    const shoe = orderedShoe();
    assert.equal(shoe.length, 312);
    assert.deepEqual(shoe.slice(0, 2), [{ r: 1, s: 0 }, { r: 2, s: 0 }]);
    assert.deepEqual(shoe[52], { r: 1, s: 0 });
    const same = shuffledShoe((n) => n - 1); // every swap with itself
    assert.deepEqual(same, shoe);
  });

  it('starts from the stored balance, bounds the bet and gifts 100 when the chips run out', () => {
    assert.equal(blackjack.crear({ aleatorio: scripted(), saldo: 5 }).fichas, 100);
    const saved = [];
    const g = blackjack.crear({ aleatorio: (n) => n - 1, saldo: 57.9, progreso: (p) => saved.push(p) });
    assert.equal(g.fichas, 57);
    for (let i = 0; i < 10; i++) g.tecla(press(9));
    assert.equal(g.apuesta, 50);
    g.rueda({ delta: -70 });
    assert.equal(g.apuesta, 40);
    g.rueda({ delta: -10 });
    assert.equal(g.apuesta, 30, 'the remainder carries over');
    for (let i = 0; i < 10; i++) g.tecla(press(9));
    // Unshuffled shoe drawn from the end: K♣, Q♣, J♣, 10♣ … player K+J = 20, dealer Q+10 = 20.
    g.tecla(press(8));
    assert.deepEqual(saved.at(-1), { saldo: 7, pico: 57 });
    g.tecla(press(7)); // still dealing: nothing
    assert.equal(g.jugador.length, 2);
    run(g, 4 * 650 + 8);
    assert.equal(g.fase, 'jugador');
    g.tecla(press(7)); // hit: 9♣ → 29
    run(g, 8);
    assert.equal(g.fase, 'resultado');
    assert.equal(g.ultimo.resultado, 'pasa');
    assert.equal(g.fichas, 107, '7 left plus the gift');
    assert.equal(g.regalo, true);
    assert.equal(g.manos, 1);
    assert.match(g.estado, /^Mano 2 · 107 fichas · máximo 57$/);
  });

  it('doubles only on the first two cards and with enough chips', () => {
    const g = blackjack.crear({ aleatorio: (n) => n - 1 });
    g.tecla(press(8));
    run(g, 4 * 650 + 8);
    assert.equal(g.puedeDoblar(), true);
    g.tecla(press(9));
    assert.equal(g.jugador.length, 3);
    assert.equal(g.fase, 'resultado', 'K + J + 9 goes over');
    assert.equal(g.ultimo.neto, -20, 'the stake was doubled');
    assert.equal(g.fichas, 80);

    const poor = blackjack.crear({ aleatorio: (n) => n - 1, saldo: 10 });
    poor.tecla(press(8));
    run(poor, 4 * 650 + 8);
    assert.equal(poor.puedeDoblar(), false, 'no chips left to double');
    poor.tecla(press(9));
    assert.equal(poor.jugador.length, 2);
  });
});
