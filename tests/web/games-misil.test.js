import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { newScreens, getPx } from '../../web/src/games/kit.js';
import { GAMES } from '../../web/src/games/catalog.js';
import {
  misil, puntosDe, multiplicadorCaida, duracionVuelo, alcanzado, sitioLibre, BONO_VIDA,
} from '../../web/src/games/misil.js';
import {
  TIPOS, TRAMOS, ZONAS, avalancha, construirMundo, mundo, orientar, restos, salidas, tramo, unidadesIniciales, MUNDO_W,
} from '../../web/src/games/misil-mundo.js';
import {
  Trafico, candidatosDescarga, colocarEnTramo, descargar, espacioLibre, grupoAPie, moverSalidas, moverSoldados,
  moverTrabajos, subidasPosibles,
} from '../../web/src/games/misil-trafico.js';

const run = (game, ms, step = 4) => {
  for (let t = 0; t < ms; t += step) game.tick(Math.min(step, ms - t));
};
const runUntil = (game, cond, limit = 120000) => {
  for (let t = 0; t < limit && !cond(); t += 4) game.tick(4);
  assert.ok(cond(), 'condition reached');
};
const started = (aleatorio = () => 0) => {
  const g = misil.crear({ aleatorio });
  g.dibujar(newScreens());
  return g;
};
const tent = (g) => g.unidades.find((u) => u.tipo === 'tienda' && u.x === 244 && u.y === 394);
const aimAt = (g, u) => {
  g.cruz = { x: u.x + u.w / 2 - g.cam.x, y: u.y + u.h / 2 - g.cam.y };
};

// xxHash32's final avalanche in exact integer arithmetic, to check the game's 32-bit version against.
function avalanchaExacta(v) {
  let x = BigInt(v >>> 0);
  const M = 0xffffffffn;
  x ^= x >> 15n;
  x = (x * 0x85ebca77n) & M;
  x ^= x >> 13n;
  x = (x * 0xc2b2ae3dn) & M;
  x ^= x >> 16n;
  return Number(x);
}

describe('Air Strike world data', () => {
  it('unit kinds have the sizes and values of their pictures', () => {
    const rows = {
      tienda: [11, 11, 17], camion: [14, 5, 29], tanque: [16, 9, 14], deposito: [9, 9, 25], soldado: [3, 4, 60], caza: [11, 11, 17],
      patrulla: [9, 5, 44], antiaereo: [10, 10, 41], rpg: [4, 4, 60], helicoptero: [13, 13, 150], lanzador: [14, 5, 58],
    };
    for (const [id, [w, h, v]] of Object.entries(rows)) assert.deepEqual([TIPOS[id].ancho, TIPOS[id].alto, TIPOS[id].valor], [w, h, v], id);
    assert.deepEqual(Object.keys(TIPOS).filter((k) => TIPOS[k].dispara), ['antiaereo', 'rpg']);
  });

  it('segments are one-way with Manhattan lengths, and traffic only has the graph to follow', () => {
    const lengths = Object.fromEntries(TRAMOS.map((t) => [t.id, t.largo]));
    assert.deepEqual(lengths, {
      af: 60, fh: 168, hc: 60, cb: 44, ba: 124, bg: 184, gq: 328, qd: 184, dc: 284, qr: 360, rs: 150, su: 270, uw: 86, wx: 378, xy: 52, yd: 252,
    });
    assert.deepEqual(salidas('b').map((t) => t.id), ['ba', 'bg']);
    assert.deepEqual(salidas('q').map((t) => t.id), ['qd', 'qr']);
    for (const t of TRAMOS) assert.ok(salidas(t.a).length > 0, `${t.id} leads somewhere`);
  });

  it('orients pictures: mirrored left, transposed down, transposed and reversed up', () => {
    const rows = TIPOS.rpg.filas;
    assert.deepEqual(orientar(rows, 'izq'), ['..#.', '####', '..#.', '.#.#']);
    assert.deepEqual(orientar(rows, 'aba'), ['.#.#', '####', '.#..', '.#.#'].map((r, i) => rows.map((x) => x[i]).join('')));
    assert.deepEqual(orientar(rows, 'arr'), orientar(rows, 'aba').reverse());
    assert.deepEqual([orientar(TIPOS.camion.filas, 'aba')[0].length, orientar(TIPOS.camion.filas, 'aba').length], [5, 14]);
  });

  it('hashes wrecks with the 32-bit avalanche, the same position always giving the same wreck', () => {
    for (const v of [0, 1, 31 * 244 + 394, 0x7fffffff, 0xffffffff, 123456789]) assert.equal(avalancha(v), avalanchaExacta(v), `h(${v})`);
    const a = restos('tienda', 11, 11, 249, 399);
    assert.equal(a.lado, 17);
    assert.deepEqual(restos('tienda', 11, 11, 249, 399).celdas, a.celdas);
    assert.notDeepEqual(restos('tienda', 11, 11, 250, 399).celdas, a.celdas);
    assert.equal(restos('deposito', 9, 9, 0, 0).lado, 21);
    assert.equal(restos('soldado', 3, 4, 0, 0).lado, 13, 'small units are kept at 7');
    // no run of more than four lit cells across or down
    const { lado, celdas } = a;
    for (let i = 0; i < lado; i++) {
      let across = 0;
      let down = 0;
      for (let j = 0; j < lado; j++) {
        across = celdas[i * lado + j] === 1 ? across + 1 : 0;
        down = celdas[j * lado + i] === 1 ? down + 1 : 0;
        assert.ok(across <= 4 && down <= 4);
      }
    }
  });

  it('builds the map once, with every starting unit on cleared ground and the roads drawn', () => {
    assert.equal(mundo(), mundo());
    const { px } = mundo();
    for (const u of unidadesIniciales()) {
      for (let y = u.y - 1; y < u.y + u.h + 1; y++) for (let x = u.x - 1; x < u.x + u.w + 1; x++) assert.equal(px[y * MUNDO_W + x], 0, `${u.tipo} at ${u.x},${u.y}`);
    }
    // road a–b runs across y 200: its edges 4 px away are lit, its middle has the dashes
    const lit = (x, y) => px[y * MUNDO_W + x];
    assert.equal(lit(100, 196), 1);
    assert.equal(lit(100, 204), 1);
    assert.ok([...Array(16)].some((_, i) => lit(90 + i, 200)), 'centre dashes');
    assert.equal(construirMundo().px.length, 1200 * 440);
  });
});

describe('Air Strike traffic', () => {
  const onRoad = (tipo, id, d) => {
    const u = { tipo, velocidad: 0, dispara: false, convoy: null, paso: 0, siguiente: null };
    colocarEnTramo(u, tramo(id), d);
    return u;
  };

  it('keeps a follower half their widths plus 4 px behind, and counts crossing traffic at a node', () => {
    const lead = onRoad('camion', 'gq', 100);
    const follower = onRoad('tanque', 'gq', 60);
    assert.equal(espacioLibre([lead, follower], follower), 40 - ((14 + 16) / 2 + 4));
    assert.equal(espacioLibre([lead, follower], lead), Infinity);
    // a truck on qd (leaving q, the node gq ends at): it counts as ahead, turning, so the wider gap applies
    const beyond = onRoad('camion', 'qd', 10);
    assert.equal(espacioLibre([beyond, lead], lead), 228 + 10 - (14 + 14 + 5 + 5) / 2 - 1);
  });

  it('moves a convoy at its slowest vehicle, never closer than the gap, and a lone car picks its next segment at random', () => {
    const t = new Trafico(() => 0);
    const convoy = { id: 1, ruta: [tramo('gq'), tramo('qd')], velocidad: 12 };
    const a = Object.assign(onRoad('camion', 'gq', 100), { convoy });
    const b = Object.assign(onRoad('tanque', 'gq', 80), { convoy });
    const units = [a, b];
    t.mover(units, 1000, 1.5);
    assert.equal(a.dist, 118);
    assert.equal(a.velocidad, 18);
    assert.equal(b.dist, 98);
    t.mover(units, 20000, 1);
    assert.equal(a.tramo.id, 'qd');
    assert.ok(a.dist - b.dist >= 0 || b.tramo.id === 'gq');

    for (const [draw, next] of [[0, 'ba'], [1, 'bg']]) {
      const car = onRoad('patrulla', 'cb', 40);
      new Trafico(() => draw).mover([car], 1000, 1);
      assert.deepEqual([car.tramo.id, car.dist], [next, 30]);
    }
  });

  it('a truck about to reach the unloading place drives onto the square, lets soldiers out and rejoins the road', () => {
    const truck = onRoad('camion', 'hc', 0);
    const units = [truck];
    assert.deepEqual(candidatosDescarga(units, 'puesto'), [truck]);
    descargar(truck, 'puesto');
    const traffic = new Trafico(() => 0);
    let clock = 0;
    const phases = [];
    for (let i = 0; i < 2500; i++) {
      clock += 4;
      traffic.mover(units, 4, 1);
      moverTrabajos(units, 4, 1, clock, false, () => 0);
      const phase = truck.trabajo?.fase ?? 'carretera';
      if (phases.at(-1) !== phase) phases.push(phase);
    }
    assert.deepEqual(phases, ['camino', 'entrando', 'descargando', 'volviendo', 'esperando', 'carretera']);
    const soldiers = units.filter((u) => u.tipo === 'soldado');
    assert.equal(soldiers.length, 2, '2 + random(3) soldiers walk from the parking place');
    assert.equal(truck.tramo.id === 'hc' ? truck.dist > 16 : true, true, 'back on the road where it left it, driving on');
  });

  it('a truck sent to deploy drives onto the square and becomes a launcher 1 s after it stopped, ready 1 s later', () => {
    const g = started();
    g.zona = 4; // aerodromo, square (884, 337) beside rs at 37
    g.unidades = [onRoad('tanque', 'rs', 10), onRoad('camion', 'rs', 5)];
    const [tank, truck] = g.unidades;
    g.temporizadores();
    g.lanzT = 4;
    g.pieT = Infinity;
    g.disparoT = Infinity;
    g.trafico.paso = () => {};
    run(g, 4);
    assert.equal(tank.trabajo ?? null, null, 'only trucks deploy');
    assert.equal(truck.trabajo.tipo, 'lanzar');
    runUntil(g, () => truck.trabajo.fase === 'desplegando', 10000);
    const stopped = g.reloj;
    assert.deepEqual([truck.x + truck.w / 2, truck.y + truck.h / 2, truck.tipo], [894, 347, 'camion']);
    runUntil(g, () => truck.tipo === 'lanzador', 10000);
    assert.ok(Math.abs(g.reloj - stopped - 1000) <= 4);
    runUntil(g, () => truck.trabajo.listo, 10000);
    assert.ok(Math.abs(g.reloj - stopped - 2000) <= 4);
    assert.equal(truck.dispara, true);
    assert.ok(g.amenazas.some((x) => x.tirador === truck), 'it aims at once: it stands inside the zone');
    // the square is held: no second vehicle is sent there
    assert.deepEqual(candidatosDescarga([truck, onRoad('camion', 'rs', 0)], 'aerodromo'), []);
  });

  // The parked trucks with a start place: (800, 396) beside qr, (1030, 242) beside su.
  const boarding = (zona) => {
    const units = unidadesIniciales();
    const [{ ruta, vehiculo }, ...more] = subidasPosibles(units, zona);
    assert.equal(more.length, 0);
    return { units, ruta, truck: vehiculo };
  };
  const walk = (units, ms, each = () => {}) => {
    for (let t = 0; t < ms; t += 4) {
      moverSoldados(units, 4, 1);
      moverSalidas(units, 4, 1, () => 0);
      each();
    }
  };

  it('soldiers board a parked truck together, and the truck drives to its start place and joins the road when it is free', () => {
    const { units, ruta, truck } = boarding('aerodromo');
    assert.deepEqual([truck.tipo, truck.x, truck.y, ruta.fin], ['camion', 800, 396, 'subir']);
    assert.deepEqual(subidasPosibles(units, 'puesto'), [], 'no boarding route there');
    const group = grupoAPie(units, ruta, false, () => 0, truck);
    assert.equal(group.length, 2);
    assert.deepEqual(subidasPosibles(units, 'aerodromo'), [], 'an awaited truck is not offered again');

    // the first soldier waits at the end for the second; both vanish at once, when the second has arrived too
    const counts = [];
    let last = null;
    let waited = 0;
    walk(units, 20000, () => {
      const here = units.filter((u) => group.includes(u));
      if (counts.at(-1) !== here.length) counts.push(here.length);
      if (here.length) last = here.map((u) => [u.x + u.w / 2, u.y + u.h / 2]);
      if (here.length && group[0].pie.llegado && !group[1].pie.llegado) waited += 1;
    });
    assert.deepEqual(counts, [2, 0]);
    assert.ok(waited > 100, 'the first waited by the truck');
    assert.deepEqual(last.map(([x, y]) => [Math.round(x), Math.round(y)]), [[796, 402], [796, 402]]);

    // the truck is 14.5 px below the road point (807, 384) and level with it across: it turns up and drives
    const fresh = boarding('aerodromo');
    const soldiers = grupoAPie(fresh.units, fresh.ruta, false, () => 0, fresh.truck);
    const blocker = { tipo: 'tanque', velocidad: 0, dispara: false, convoy: null, paso: 0, siguiente: null };
    colocarEnTramo(blocker, tramo('qr'), 300);
    fresh.units.push(blocker);
    walk(fresh.units, 20000);
    assert.ok(soldiers.every((u) => !fresh.units.includes(u)));
    const t = fresh.truck;
    assert.deepEqual([t.trabajo?.tipo, t.trabajo?.fase, t.dir, t.x + t.w / 2, t.y + t.h / 2], ['salida', 'esperando', 'arr', 807, 384],
      'level with the road point, waiting while the road is taken');
    fresh.units.splice(fresh.units.indexOf(blocker), 1);
    walk(fresh.units, 4);
    assert.deepEqual([t.tramo?.id, t.dist, t.dir, t.trabajo, t.salida], ['qr', 295, 'der', null, null]);
    new Trafico(() => 0).mover(fresh.units, 1000, 1);
    assert.deepEqual([t.tramo.id, t.dist], ['qr', 317], 'drives on along the road');
  });

  it('the truck drives off at its speed along the larger distance to the road point', () => {
    const { units, ruta, truck } = boarding('cuartel');
    assert.deepEqual([truck.x, truck.y, truck.salida.tramo], [1030, 242, 'su']);
    grupoAPie(units, ruta, false, () => 0, truck);
    const ys = [];
    walk(units, 20000, () => {
      if (truck.trabajo?.fase === 'yendo') ys.push(truck.y);
    });
    // (1037, 244.5) to (1037, 234): up, 22 px/s → 0.088 px a beat
    assert.ok(ys.length > 100);
    assert.ok(Math.abs(ys[1] - ys[0] + 0.088) < 1e-9);
    assert.equal(truck.x, 1037 - truck.w / 2);
    assert.deepEqual([truck.tramo?.id, truck.dist], ['su', 165]);
  });

  it('a group whose vehicle is destroyed first stays where it is, RPG soldiers ready to fire; a soldier shot on the way is not waited for', () => {
    const { units, ruta, truck } = boarding('cuartel');
    const group = grupoAPie(units, ruta, true, () => 0, truck);
    assert.ok(group.every((u) => u.tipo === 'rpg'));
    walk(units, 1000);
    units.splice(units.indexOf(truck), 1);
    const where = group.map((u) => [u.x, u.y]);
    walk(units, 20000);
    assert.deepEqual(group.map((u) => [u.x, u.y]), where);
    assert.ok(group.every((u) => units.includes(u) && u.pie === null && u.dispara && u.velocidad === 0));

    // a soldier shot on the way: the one still alive boards alone once it arrives
    const other = boarding('aerodromo');
    const two = grupoAPie(other.units, other.ruta, false, () => 0, other.truck);
    other.units.splice(other.units.indexOf(two[1]), 1);
    walk(other.units, 20000);
    assert.ok(!other.units.includes(two[0]));
    assert.equal(other.truck.tramo?.id, 'qr');
  });

  it('starts a game with convoys in view and brings new ones in from outside the view', () => {
    let seed = 11;
    const rnd = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return Math.floor((seed / 2147483648) * n);
    };
    const g = started(rnd);
    const road = () => g.unidades.filter((u) => u.tramo);
    assert.ok(road().length >= 1);
    const seen = new Set(road());
    run(g, 20000);
    assert.ok(road().some((u) => !seen.has(u)), 'a new convoy came');
    for (const u of road()) assert.ok(espacioLibre(g.unidades, u) >= -1e-9, 'no vehicle inside another one\'s gap');
  });
});

describe('Air Strike play and scoring', () => {
  it('scores by value, fall multiplier, speed and zone, as in the worked examples', () => {
    assert.equal(puntosDe(29, 1, 22, 1), 61);
    assert.equal(multiplicadorCaida(7000 / 4.5), 4.5);
    assert.equal(multiplicadorCaida(9000), 1);
    assert.equal(puntosDe(17, 4.5, 0, 1), 77);
    assert.equal(puntosDe(60, 1, 0, 2), 120);
    assert.equal(duracionVuelo(0), 3500, "base to puesto is short: the 3.5 s floor");
    assert.equal(duracionVuelo(2), Math.hypot(340, 106) * 12);
    assert.equal(duracionVuelo(4), 3500 < Math.hypot(270, 106) * 12 ? Math.hypot(270, 106) * 12 : 3500);
    assert.equal(alcanzado({ x: 10, y: 10, w: 5, h: 5 }, 21, 14), true);
    assert.equal(alcanzado({ x: 10, y: 10, w: 5, h: 5 }, 22, 14), false);
  });

  it('aims with 4-px steps, 9 px when the same knob stepped less than 45 ms before, inside the view', () => {
    const g = started();
    g.mando({ tipo: 'mando', mando: 1, delta: -1 });
    assert.deepEqual(g.cruz, { x: 128, y: 74 });
    g.mando({ tipo: 'mando', mando: 1, delta: -1 });
    assert.deepEqual(g.cruz, { x: 137, y: 74 });
    run(g, 48);
    g.mando({ tipo: 'mando', mando: 2, delta: 2 });
    g.mando({ tipo: 'mando', mando: 1, delta: 1 });
    assert.deepEqual(g.cruz, { x: 133, y: 66 });
    g.mando({ tipo: 'mando', mando: 2, delta: -100 });
    assert.equal(g.cruz.y, 147);
  });

  it('a missile dropped with both buttons held falls in about 1556 ms and scores 4.5 times; released halfway less', () => {
    const g = started();
    const t = tent(g);
    aimAt(g, t);
    g.mandoBoton({ mando: 1, pulsado: true });
    g.mandoBoton({ mando: 2, pulsado: true });
    runUntil(g, () => g.fase !== 'cayendo');
    assert.equal(g.reloj, 1556);
    assert.equal(g.puntos, Math.round(17 * (7000 / 1556)));
    assert.deepEqual(g.detalle, { suma: { tienda: 1, total: 1 }, max: { aLaVez: 1, zona: 1 } });
    assert.equal(g.estado, '1 objetivo · 3 misiles de margen');
    assert.ok(!g.unidades.includes(t) && g.restos.length === 1, 'the tent leaves a wreck');

    const h = started();
    aimAt(h, h.unidades.find((u) => u.tipo === 'tienda' && u.x === 262 && u.y === 394));
    h.mandoBoton({ mando: 1, pulsado: true });
    h.mandoBoton({ mando: 2, pulsado: true });
    run(h, 780);
    h.mandoBoton({ mando: 1, pulsado: false });
    h.mandoBoton({ mando: 2, pulsado: false });
    runUntil(h, () => h.fase !== 'cayendo');
    assert.ok(h.reloj > 4200 && h.reloj < 4300);
    assert.equal(h.puntos, Math.round(17 * (7000 / h.reloj)));
  });

  it('three misses without enemy fire end in the defeat picture without culprit, then the end', () => {
    const g = started();
    const screens = newScreens();
    for (let miss = 0; miss < 3; miss++) {
      g.cruz = sitioLibre(g.paraBot.unidades, () => 0);
      g.mandoBoton({ mando: 1, pulsado: true });
      runUntil(g, () => g.fase !== 'cayendo');
      assert.equal(g.mensaje.texto, 'FALLO');
      runUntil(g, () => g.fase !== 'explosion');
    }
    assert.equal(g.fase, 'derrota');
    assert.equal(g.culpable, null);
    assert.equal(g.vidas, 0);
    for (const s of screens) s.fill(0);
    g.dibujar(screens);
    assert.ok(screens[9].some((b) => b), 'screen 10 shows the points');
    run(g, 2000);
    assert.equal(g.terminado, true);
    assert.equal(g.puntos, 0);
  });

  it('flies over zones with nothing to hit and adds 200 points a life after the last one', () => {
    const g = started((n) => n - 1); // no helicopter on the pads
    aimAt(g, g.unidades.find((u) => u.tipo === 'tienda' && u.x === 244 && u.y === 394));
    g.mandoBoton({ mando: 1, pulsado: true });
    g.mandoBoton({ mando: 2, pulsado: true });
    runUntil(g, () => g.fase === 'explosion');
    const won = g.puntos;
    g.unidades = [];
    g.trafico.paso = () => {}; // no new traffic either: every zone is empty
    run(g, 652);
    assert.equal(g.fase, 'volando');
    const t0 = g.reloj;
    const arrivals = [];
    let zone = g.zona;
    runUntil(g, () => {
      if (g.zona !== zone) arrivals.push([g.zona, g.reloj - t0]);
      zone = g.zona;
      return g.terminado;
    });
    let expected = 0;
    arrivals.forEach(([z, at], i) => {
      expected += duracionVuelo(i);
      assert.equal(z, i + 1);
      assert.ok(Math.abs(at - expected) <= 4 * (i + 1), `arrival at zone ${z + 1} after ${at} ms, flights ${expected} ms`);
    });
    assert.equal(arrivals.length, 5);
    assert.equal(g.victoria, true);
    assert.equal(g.puntos, won + BONO_VIDA * 3);
    assert.equal(g.detalle.max.zona, 6);
  });

  it('in the last zone two shooters aim at once with impacts 3 s apart; destroying one in time costs no life', () => {
    const g = started();
    g.zona = 5;
    g.temporizadores();
    g.nuevoMisil();
    g.cruz = { x: 0, y: 0 };
    g.trafico.paso = () => {};
    // a lone truck on uw short of the square: the launcher timer sends it there
    const truck = { tipo: 'camion', velocidad: 0, dispara: false, convoy: null, paso: 0, siguiente: null };
    colocarEnTramo(truck, tramo('uw'), 20);
    g.unidades.push(truck);
    g.lanzT = 0;
    runUntil(g, () => g.amenazas.length === 2, 30000);
    const [a, b] = g.amenazas;
    assert.ok(b.impacto - a.impacto >= 3000);
    const launch = g.amenazas.find((x) => x.tirador === truck);
    const other = g.amenazas.find((x) => x !== launch);
    assert.ok(launch, 'the truck turned launcher is one of the shooters');
    assert.equal(truck.tipo, 'lanzador');
    assert.deepEqual([truck.x + truck.w / 2, truck.y + truck.h / 2, truck.tramo], [1162, 180, null], 'deployed on the square');
    assert.equal(TIPOS[truck.tipo].valor, 58);
    // the launcher hit before its impact: its threat ends and costs no life; the other one hits
    g.fase = 'cayendo';
    g.progreso = 0.9999;
    aimAt(g, truck);
    run(g, 4);
    assert.equal(g.mensaje.texto, `+${Math.round(58 * multiplicadorCaida(g.reloj - g.caidaDesde) * 2)}`);
    assert.ok(g.porTipo.lanzador === 1 && !g.amenazas.includes(launch));
    const lives = g.vidas;
    assert.ok(g.reloj < other.impacto);
    runUntil(g, () => g.reloj > Math.max(a.impacto, b.impacto) + 100);
    assert.equal(g.vidas, lives - 1, 'only the other shooter hits');
  });

  it('the demonstration gunner hits with its first missiles, then misses until the game ends', () => {
    let seed = 5;
    const rnd = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return Math.floor((seed / 2147483648) * n);
    };
    const g = misil.crear({ aleatorio: rnd });
    const bot = misil.bot(g, rnd);
    g.dibujar(newScreens());
    for (let t = 0; t < 200000 && !g.terminado; t += 4) {
      for (const r of bot.paso(4)) {
        assert.ok(r.tipo === 'mando' || r.tipo === 'mando-boton', 'the gunner only turns and presses knobs');
        if (r.tipo === 'mando') g.mando(r);
        else g.mandoBoton(r);
      }
      g.tick(4);
    }
    assert.equal(g.terminado, true);
    assert.ok(g.objetivos >= 1 && g.objetivos <= 2 * 3);
    assert.equal(g.vidas, 0);
  });

  it('is on the menu between Reflejos and Blackjack and draws the crosshair across the view', () => {
    assert.deepEqual(GAMES.map((d) => d.id), ['topos', 'simon', 'sintoniza', 'reflejos', 'misil', 'blackjack']);
    const g = started();
    const screens = newScreens();
    g.dibujar(screens);
    // crosshair at (124, 74): view row 74 is row 20 of screens 4-6 (gaps of 14 px down)
    for (const [s, x] of [[3, 10], [5, 60]]) assert.equal(getPx(screens[s], x, 20), 1);
  });
});
