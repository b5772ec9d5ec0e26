// Air Strike: the gunner of a vertical-take-off aircraft over the map, seen through the 3 × 3 block of key
// screens. The two knobs aim a crosshair, the missile falls while the aiming circle closes, and what lies within
// reach of the impact is destroyed. Six zones flown in order; from the third one on the ground fires back.
import { GameCanvas, drawSparkle, drawText, fillRect, getPx, invertScreen, setPx } from './kit.js';
import { BotClock, reactionDelay } from './bots.js';
import { cuenta } from './texts.js';
import {
  MUNDO_W, TIPOS, ZONAS, mundo, orientar, restos, unidadesIniciales,
} from './misil-mundo.js';
import {
  Trafico, VISTA_H, VISTA_W, caja, camina, candidatosDescarga, centro, descargar, desplegar, enVista, explosion, grupoAPie,
  moverSalidas, moverSoldados, moverTrabajos, moverVoladores, quizaHelicoptero, radioEstallido, rutasAPie, subidasPosibles,
} from './misil-trafico.js';

const N = (vel, llegadaMs, maxVehiculos, convoyMax, patrulla, heli, vaiven, puntos, disparoMs, avisoMs, lanzadorMs, rpg, pieMs, simultaneas) =>
  Object.freeze({ vel, llegadaMs, maxVehiculos, convoyMax, patrulla, heli, vaiven, puntos, disparoMs, avisoMs, lanzadorMs, rpg, pieMs, simultaneas });
export const NIVELES = Object.freeze([
  N(1, 8000, 4, 1, 0, 0.5, 2, 1, 0, 0, 0, false, 0, 1),
  N(1.15, 7000, 5, 2, 0.2, 0, 3, 1.2, 0, 0, 0, false, 20000, 1),
  N(1.3, 6000, 6, 2, 0.3, 0, 4, 1.4, 12000, 5000, 0, false, 15000, 1),
  N(1.5, 5000, 7, 3, 0.4, 0, 5, 1.6, 10000, 4500, 0, false, 12000, 1),
  N(1.7, 4000, 8, 3, 0.5, 0.6, 6, 1.8, 8000, 4000, 15000, false, 10000, 1),
  N(1.9, 3500, 9, 4, 0.6, 0.7, 7, 2, 6000, 3500, 12000, true, 8000, 2),
]);

export const VIDAS = 3;
export const CAIDA_MS = 7000;
export const RADIO_IMPACTO = 7;
export const EXPLOSION_MS = 650;
export const MENSAJE_MS = 1200;
export const DERROTA_MS = 2000;
export const DESTELLO_MS = 150;
export const ZONA_MS = 40000;
export const BONO_VIDA = 200;
export const MISIL_ENEMIGO_MS = 1800;
export const ENTRE_IMPACTOS_MS = 3000;
const VAIVEN_TAU = 450;
const LANZADOR_MS = 1000;
const LISTO_MS = 2000;
const CENTRO = [124, 74];
const MAX_CAM_X = 952;
const MAX_CAM_Y = 292;
const FACTOR_CAIDA = [1, 2.5, 4.5];

// Flight between two zones: the straight-line distance between their camera points, 12 ms a pixel, 3.5 s at least.
export function duracionVuelo(i) {
  const a = ZONAS[i];
  const b = ZONAS[i + 1];
  return Math.max(3500, Math.hypot(b.x - a.x, b.y - a.y) * 12);
}

// Points of one hit unit: value × fall multiplier × (1 + speed ÷ 20) × the zone's factor, rounded.
export function puntosDe(valor, multiplicador, velocidad, factorZona) {
  return Math.round(valor * multiplicador * (1 + velocidad / 20) * factorZona);
}

export const multiplicadorCaida = (msCaida) => Math.max(1, CAIDA_MS / Math.max(1, msCaida));

// Whether the point of a box nearest to (px, py) lies within the hit radius.
export function alcanzado(b, px, py) {
  const nx = Math.min(Math.max(px, b.x), b.x + b.w - 1);
  const ny = Math.min(Math.max(py, b.y), b.y + b.h - 1);
  return Math.hypot(nx - px, ny - py) <= RADIO_IMPACTO;
}

const vuelaYa = (u) => !!u.vuelo && u.vuelo.rumbo !== null;
const blanco = (u) => !vuelaYa(u) && !camina(u);

// The view over screens 1-9: a GameCanvas with the block's gaps, its point setter free of allocations since
// it runs for every pixel of every beat.
class Vista extends GameCanvas {
  constructor(screens) {
    super(screens, [[1, 2, 3], [4, 5, 6], [7, 8, 9]], 16, 14);
  }

  px(x, y, on = 1) {
    x = Math.trunc(x);
    y = Math.trunc(y);
    if (x < 0 || y < 0 || x >= VISTA_W || y >= VISTA_H) return;
    const col = (x / 88) | 0;
    const row = (y / 54) | 0;
    const sx = x - col * 88;
    const sy = y - row * 54;
    if (sx >= 72 || sy >= 40) return;
    const s = this.lienzo[row * 3 + col];
    const i = (sy >> 3) * 72 + sx;
    if (on) s[i] |= 1 << (sy & 7);
    else s[i] &= ~(1 << (sy & 7));
  }
}

const dibujos = new Map();
function dibujo(tipo, dir, segundo) {
  const key = `${tipo}:${dir}:${segundo ? 1 : 0}`;
  let d = dibujos.get(key);
  if (!d) {
    const k = TIPOS[tipo];
    const filas = orientar(segundo && k.filas2 ? k.filas2 : k.filas, dir);
    const lit = [];
    filas.forEach((fila, r) => [...fila].forEach((ch, i) => ch === '#' && lit.push(i, r)));
    d = { filas, lit };
    dibujos.set(key, d);
  }
  return d;
}

class Misil {
  constructor(aleatorio) {
    this.aleatorio = aleatorio;
    this.iniciado = false;
    this.lienzo = null;
    this.reloj = 0;
    this.zona = 0;
    this.vuelo = null;
    this.tiempoZona = 0;
    this.fase = 'cayendo';
    this.progreso = 0;
    this.caidaDesde = 0;
    this.misiles = 0;
    this.impacto = null;
    this.explosionDesde = 0;
    this.cruz = { x: CENTRO[0], y: CENTRO[1] };
    this.vidas = VIDAS;
    this.puntos = 0;
    this.objetivos = 0;
    this.porTipo = {};
    this.aLaVez = 0;
    this.botones = new Set();
    this.ultimoPaso = { 1: -Infinity, 2: -Infinity };
    this.vaiven = { x: 0, y: 0, ox: 0, oy: 0, t: 0 };
    this.mensaje = null;
    this.amenazas = [];
    this.ultimoImpacto = -Infinity;
    this.golpe = null;
    this.culpable = null;
    this.derrotaDesde = 0;
    this.victoria = false;
    this.unidades = [];
    this.restos = [];
    this.explosiones = [];
    this.misilesEnemigos = [];
    this.cam = { x: ZONAS[0].x, y: ZONAS[0].y };
    this.trafico = new Trafico(aleatorio);
    this.disparoT = 0;
    this.pieT = 0;
    this.lanzT = 0;
    this.listos = [];
  }

  get nivel() {
    return NIVELES[this.zona];
  }

  get terminado() {
    return this.fase === 'final';
  }

  get estado() {
    return `${cuenta(this.objetivos, 'objetivo', 'objetivos')} · ${cuenta(this.vidas, 'misil', 'misiles')} de margen`;
  }

  get detalle() {
    return { suma: { ...this.porTipo, total: this.objetivos }, max: { aLaVez: this.aLaVez, zona: this.zona + 1 } };
  }

  get paraBot() {
    if (!this.iniciado) return null;
    return {
      fase: this.fase,
      misil: this.misiles,
      cruz: { ...this.cruz },
      unidades: this.unidades.map((u) => ({
        x: u.x - this.cam.x, y: u.y - this.cam.y, w: u.w, h: u.h, mueve: u.velocidad > 0 || vuelaYa(u) || camina(u),
      })),
    };
  }

  // --- start

  iniciar() {
    this.iniciado = true;
    mundo();
    this.unidades = unidadesIniciales();
    this.cam = { x: ZONAS[0].x, y: ZONAS[0].y };
    this.trafico.inicio(this.unidades, this.nivel, this.cam);
    quizaHelicoptero(this.unidades, ZONAS[0].id, this.nivel, this.reloj, this.aleatorio);
    this.temporizadores();
    this.nuevoMisil();
  }

  temporizadores() {
    const n = this.nivel;
    this.disparoT = n.disparoMs;
    this.pieT = n.pieMs ? n.pieMs / 2 + this.aleatorio(n.pieMs + 1) : 0;
    this.lanzT = n.lanzadorMs ? n.lanzadorMs * (0.5 + this.aleatorio(1001) / 1000) : 0;
  }

  nuevoMisil() {
    this.fase = 'cayendo';
    this.progreso = 0;
    this.caidaDesde = this.reloj;
    this.misiles += 1;
  }

  vistaDeZona() {
    const z = ZONAS[this.zona];
    return { x: z.x, y: z.y };
  }

  // Nothing left to hit: no unit that neither flies nor walks inside the view placed at the zone.
  zonaVacia() {
    const v = this.vistaDeZona();
    return !this.unidades.some((u) => blanco(u) && enVista(caja(u), v));
  }

  zonaTerminada() {
    return this.tiempoZona >= ZONA_MS || this.zonaVacia();
  }

  despegar() {
    this.vuelo = 0;
    this.fase = 'volando';
    this.amenazas = [];
    this.misilesEnemigos = [];
  }

  llegar() {
    this.zona += 1;
    this.vuelo = null;
    this.tiempoZona = 0;
    quizaHelicoptero(this.unidades, ZONAS[this.zona].id, this.nivel, this.reloj, this.aleatorio);
    this.temporizadores();
    if (this.zonaVacia()) {
      if (this.zona === ZONAS.length - 1) this.ganar();
      else this.despegar();
    } else this.nuevoMisil();
  }

  ganar() {
    this.puntos += BONO_VIDA * this.vidas;
    this.victoria = true;
    this.fase = 'final';
  }

  perder(tirador) {
    this.fase = 'derrota';
    this.derrotaDesde = this.reloj;
    this.amenazas = [];
    this.misilesEnemigos = [];
    this.listos = [];
    this.culpable = tirador ? { ...caja(tirador), tipo: tirador.tipo, dir: tirador.dir } : null;
  }

  // --- input

  mando(r) {
    if (!this.iniciado || !r.delta || this.fase === 'derrota' || this.fase === 'final') return;
    const m = r.mando;
    if (m !== 1 && m !== 2) return;
    const step = r.delta * (this.reloj - this.ultimoPaso[m] < 45 ? 9 : 4);
    this.ultimoPaso[m] = this.reloj;
    if (m === 1) this.cruz.x = Math.min(VISTA_W - 1, Math.max(0, this.cruz.x - step));
    else this.cruz.y = Math.min(VISTA_H - 1, Math.max(0, this.cruz.y - step));
  }

  mandoBoton(r) {
    if (r.mando !== 1 && r.mando !== 2) return;
    if (r.pulsado) this.botones.add(r.mando);
    else this.botones.delete(r.mando);
  }

  // --- the beat

  tick(dt) {
    if (!this.iniciado) return;
    this.reloj += dt;
    const t = this.reloj;
    this.explosiones = this.explosiones.filter((e) => e.fin > t);
    if (this.mensaje && t >= this.mensaje.hasta) this.mensaje = null;
    if (this.golpe && t >= this.golpe.hasta) this.golpe = null;
    if (this.fase === 'final') return;
    if (this.fase === 'derrota') {
      if (t - this.derrotaDesde >= DERROTA_MS) this.fase = 'final';
      return;
    }
    if (this.vuelo !== null) {
      this.vuelo += dt;
      if (this.vuelo >= duracionVuelo(this.zona)) {
        this.llegar();
        if (this.fase === 'final') return;
      }
    } else this.tiempoZona += dt;
    this.mecer(dt);
    this.camara();
    const n = this.nivel;
    moverVoladores(this.unidades, dt, t, this.cam, this.aleatorio);
    moverSoldados(this.unidades, dt, n.vel);
    this.trafico.mover(this.unidades, dt, n.vel);
    moverTrabajos(this.unidades, dt, n.vel, t, n.rpg, this.aleatorio);
    moverSalidas(this.unidades, dt, n.vel, this.aleatorio);
    this.trafico.paso(this.unidades, dt, n, this.cam);
    if (this.vuelo === null) {
      this.aPie(dt);
      this.lanzadores(dt);
      this.fuegoEnemigo(dt);
    } else {
      this.amenazas = [];
      this.misilesEnemigos = [];
    }
    if (this.fase === 'derrota') return;
    if (this.fase === 'cayendo') {
      this.progreso += (dt / CAIDA_MS) * FACTOR_CAIDA[Math.min(2, this.botones.size)];
      if (this.progreso >= 1) this.impactar();
    } else if (this.fase === 'explosion' && t - this.explosionDesde >= EXPLOSION_MS) {
      if (this.vidas <= 0) this.perder(null);
      else if (this.zonaTerminada()) {
        if (this.zona === ZONAS.length - 1) this.ganar();
        else this.despegar();
      } else this.nuevoMisil();
    }
  }

  mecer(dt) {
    const v = this.nivel.vaiven;
    const s = this.vaiven;
    if (!(v > 0)) return;
    s.t -= dt;
    if (s.t <= 0) {
      s.ox = (this.aleatorio(2001) / 1000 - 1) * v;
      s.oy = (this.aleatorio(2001) / 1000 - 1) * v;
      s.t = 1500 + this.aleatorio(2500);
    }
    const f = 1 - Math.exp(-dt / VAIVEN_TAU);
    s.x += (s.ox - s.x) * f;
    s.y += (s.oy - s.y) * f;
  }

  camara() {
    let { x, y } = ZONAS[this.zona];
    if (this.vuelo !== null) {
      const b = ZONAS[this.zona + 1];
      const w = (1 - Math.cos(Math.PI * Math.min(1, this.vuelo / duracionVuelo(this.zona)))) / 2;
      x = Math.round(x + (b.x - x) * w);
      y = Math.round(y + (b.y - y) * w);
    }
    this.cam = {
      x: Math.min(MAX_CAM_X, Math.max(0, Math.round(x + this.vaiven.x))),
      y: Math.min(MAX_CAM_Y, Math.max(0, Math.round(y + this.vaiven.y))),
    };
  }

  aPie(dt) {
    const n = this.nivel;
    if (!n.pieMs) return;
    this.pieT -= dt;
    if (this.pieT > 0) return;
    this.pieT = n.pieMs / 2 + this.aleatorio(n.pieMs + 1);
    // the possible actions of the zone: a group on one of its own routes, a vehicle that unloads one, or a group
    // that boards a parked vehicle
    const zona = ZONAS[this.zona].id;
    const acciones = rutasAPie(zona).map((r) => () => grupoAPie(this.unidades, r, n.rpg, this.aleatorio));
    for (const { ruta, vehiculo } of subidasPosibles(this.unidades, zona)) {
      acciones.push(() => grupoAPie(this.unidades, ruta, n.rpg, this.aleatorio, vehiculo));
    }
    const vehiculos = candidatosDescarga(this.unidades, zona);
    if (vehiculos.length) acciones.push(() => descargar(vehiculos[this.aleatorio(vehiculos.length)], zona));
    if (acciones.length) acciones[this.aleatorio(acciones.length)]();
  }

  impactar() {
    const px = Math.round(this.cruz.x) + this.cam.x;
    const py = Math.round(this.cruz.y) + this.cam.y;
    this.impacto = { x: Math.round(this.cruz.x), y: Math.round(this.cruz.y) };
    const hits = this.unidades.filter((u) => alcanzado(caja(u), px, py));
    if (hits.length) {
      const m = multiplicadorCaida(this.reloj - this.caidaDesde);
      let won = 0;
      hits.forEach((u, i) => {
        this.porTipo[u.tipo] = (this.porTipo[u.tipo] ?? 0) + 1;
        const p = puntosDe(TIPOS[u.tipo].valor, m, u.velocidad, this.nivel.puntos);
        won += p;
        const [cx, cy] = centro(u);
        if (!(u.tipo === 'helicoptero' && vuelaYa(u))) {
          this.restos.push({ x: Math.round(cx), y: Math.round(cy), sprite: restos(u.tipo, u.w, u.h, cx, cy) });
        }
        this.explosiones.push(explosion(u.tipo, cx, cy, this.reloj + 40 * i, this.aleatorio));
      });
      this.puntos += won;
      const gone = new Set(hits);
      this.unidades = this.unidades.filter((u) => !gone.has(u));
      for (const a of this.amenazas.filter((x) => gone.has(x.tirador))) {
        const pos = this.posMisilEnemigo(a);
        if (pos) this.explosiones.push(explosion('tienda', pos[0] + this.cam.x, pos[1] + this.cam.y, this.reloj + 40 * hits.length, this.aleatorio));
      }
      this.amenazas = this.amenazas.filter((a) => !gone.has(a.tirador));
      this.aLaVez = Math.max(this.aLaVez, hits.length);
      this.objetivos += hits.length;
      this.mensaje = { texto: `+${won}`, hasta: this.reloj + MENSAJE_MS };
    } else {
      this.vidas -= 1;
      this.mensaje = { texto: 'FALLO', hasta: this.reloj + MENSAJE_MS };
    }
    this.fase = 'explosion';
    this.explosionDesde = this.reloj;
  }

  // A truck about to reach the zone's square drives onto it and deploys a launcher there: a launcher 1000 ms after
  // it stopped, ready to fire after 2000 ms.
  lanzadores(dt) {
    const n = this.nivel;
    const t = this.reloj;
    for (const u of this.unidades) {
      const job = u.trabajo;
      if (job?.tipo !== 'lanzar' || job.fase !== 'desplegando') continue;
      if (u.tipo === 'camion' && t - job.desde >= LANZADOR_MS) u.tipo = 'lanzador';
      if (!job.listo && t - job.desde >= LISTO_MS) {
        job.listo = true;
        u.dispara = true;
        this.listos.push(u);
      }
    }
    if (!n.lanzadorMs) return;
    this.lanzT -= dt;
    if (this.lanzT > 0) return;
    this.lanzT = n.lanzadorMs * (0.5 + this.aleatorio(1001) / 1000);
    const zona = ZONAS[this.zona].id;
    const camiones = candidatosDescarga(this.unidades, zona, ['camion']);
    if (camiones.length) desplegar(camiones[this.aleatorio(camiones.length)], zona);
  }

  // --- enemy fire

  dentroZona(u) {
    return enVista(caja(u), this.vistaDeZona());
  }

  fuegoEnemigo(dt) {
    const n = this.nivel;
    const t = this.reloj;
    for (const a of [...this.amenazas]) {
      if (t < a.impacto) continue;
      this.amenazas.splice(this.amenazas.indexOf(a), 1);
      this.ultimoImpacto = t;
      this.vidas -= 1;
      this.mensaje = { texto: 'TOCADO', hasta: t + MENSAJE_MS };
      this.vaiven.x += this.aleatorio(2) ? 10 : -10;
      this.vaiven.y += this.aleatorio(2) ? 6 : -6;
      if (this.vidas <= 0) {
        this.perder(a.tirador);
        return;
      }
      this.golpe = { desde: t, hasta: t + MENSAJE_MS, vidas: this.vidas };
    }
    const apuntan = () => new Set(this.amenazas.map((a) => a.tirador));
    while (this.listos.length && this.amenazas.length < n.simultaneas) {
      const l = this.listos.shift();
      if (!this.unidades.includes(l) || apuntan().has(l) || !this.dentroZona(l)) continue;
      this.amenazar(l);
    }
    if (!(n.disparoMs > 0)) return;
    this.disparoT -= dt;
    if (this.disparoT > 0 || this.amenazas.length >= n.simultaneas) return;
    const apuntando = new Set(this.amenazas.map((a) => a.tirador));
    const tiradores = this.unidades.filter((u) => u.dispara && !apuntando.has(u) && this.dentroZona(u));
    if (!tiradores.length) return;
    this.amenazar(tiradores[this.aleatorio(tiradores.length)]);
    this.disparoT = n.disparoMs;
  }

  amenazar(tirador) {
    const t = this.reloj;
    const ultimo = Math.max(this.ultimoImpacto, ...this.amenazas.map((a) => a.impacto));
    this.amenazas.push({ tirador, desde: t, impacto: Math.max(t + this.nivel.avisoMs, ultimo + ENTRE_IMPACTOS_MS) });
  }

  // The enemy missile of a threat in view coordinates, or null before its last 1800 ms.
  posMisilEnemigo(a, k = 0) {
    const p = 1 - (a.impacto - this.reloj) / MISIL_ENEMIGO_MS - k;
    if (p < 0 || p > 1) return null;
    const [sx, sy] = centro(a.tirador);
    const x0 = sx - this.cam.x;
    const y0 = sy - this.cam.y;
    const e = p * p;
    return [x0 + (CENTRO[0] - x0) * e, y0 + (CENTRO[1] - y0) * e];
  }

  // --- drawing

  dibujar(screens) {
    if (!this.lienzo || this.lienzo.lienzo !== screens) this.lienzo = new Vista(screens);
    if (!this.iniciado) this.iniciar();
    const c = this.lienzo;
    const t = this.reloj;
    if (this.fase === 'final') {
      drawText('FIN', 36, 11, true, 2, screens[3]);
      drawText(String(this.puntos), 36, 11, true, 2, screens[4]);
      drawText('PTS', 36, 11, true, 2, screens[5]);
      this.pantallaPuntos(screens[9]);
      return;
    }
    this.terreno(screens);
    for (const r of this.restos) this.dibujarRestos(r);
    const periodo = Math.min(...this.amenazas.map((a) => 300 - 220 * Math.min(1, (t - a.desde) / (a.impacto - a.desde))), Infinity);
    for (const a of this.amenazas) {
      const [sx, sy] = centro(a.tirador);
      const x0 = sx - this.cam.x;
      const y0 = sy - this.cam.y;
      const steps = Math.max(Math.abs(CENTRO[0] - x0), Math.abs(CENTRO[1] - y0), 1);
      for (let i = 0; i <= steps; i += 3) c.px(Math.round(x0 + ((CENTRO[0] - x0) * i) / steps), Math.round(y0 + ((CENTRO[1] - y0) * i) / steps));
    }
    const apuntando = new Map(this.amenazas.map((a) => [a.tirador, a]));
    const segundo = Math.floor(t / 200) % 2 === 1;
    for (const u of this.unidades) {
      const a = apuntando.get(u);
      const p = a ? 300 - 220 * Math.min(1, (t - a.desde) / (a.impacto - a.desde)) : 0;
      this.dibujarUnidad(u, segundo, a ? Math.floor((t - a.desde) / p) % 2 === 0 : false);
    }
    for (const a of this.amenazas) this.esquinas(a.tirador);
    for (const a of this.amenazas) this.dibujarMisilEnemigo(a);
    for (const e of this.explosiones) this.dibujarExplosion(e);
    const avisoVisible = this.amenazas.length > 0 && Math.floor(t / periodo) % 2 === 0;
    if (this.fase === 'cayendo') {
      this.mira();
      if (avisoVisible) this.aviso();
    } else if (this.fase === 'explosion') {
      if (avisoVisible) this.aviso();
      const p = (t - this.explosionDesde) / EXPLOSION_MS;
      const { x, y } = this.impacto;
      if (p < 0.2) c.disco(x, y, 7);
      else {
        this.circuloHueco(x, y, Math.round(4 + 16 * p));
        if (p < 0.6) this.circuloHueco(x, y, Math.round(2 + 8 * p));
      }
    }
    if (this.fase === 'derrota') {
      this.dibujarDerrota(screens);
      return;
    }
    this.pantallaJuego(screens[9]);
    if (this.golpe) {
      textoPerfilado(screens[3], 'TE HAN');
      textoPerfilado(screens[4], 'DADO');
      if (t - this.golpe.desde < DESTELLO_MS) for (let i = 0; i < 9; i++) invertScreen(screens[i]);
    }
  }

  // The map under the camera, screen by screen.
  terreno(screens) {
    const { px } = mundo();
    for (let row = 0; row < 3; row++) {
      for (let col = 0; col < 3; col++) {
        const s = screens[row * 3 + col];
        const wx = this.cam.x + col * 88;
        const wy = this.cam.y + row * 54;
        for (let y = 0; y < 40; y++) {
          const base = (wy + y) * MUNDO_W + wx;
          const off = (y >> 3) * 72;
          const bit = 1 << (y & 7);
          for (let x = 0; x < 72; x++) if (px[base + x]) s[off + x] |= bit;
        }
      }
    }
  }

  dibujarRestos(r) {
    const { lado, celdas } = r.sprite;
    const x0 = r.x - this.cam.x - Math.floor(lado / 2);
    const y0 = r.y - this.cam.y - Math.floor(lado / 2);
    for (let row = 0; row < lado; row++) {
      for (let col = 0; col < lado; col++) {
        const v = celdas[row * lado + col];
        if (v >= 0) this.lienzo.px(x0 + col, y0 + row, v);
      }
    }
  }

  dibujarUnidad(u, segundo, invertido) {
    const { filas, lit } = dibujo(u.tipo, u.dir, segundo);
    const x0 = Math.round(u.x - this.cam.x);
    const y0 = Math.round(u.y - this.cam.y);
    const c = this.lienzo;
    if (x0 >= VISTA_W || y0 >= VISTA_H || x0 + u.w <= 0 || y0 + u.h <= 0) return;
    if (!invertido) {
      for (let i = 0; i < lit.length; i += 2) c.px(x0 + lit[i], y0 + lit[i + 1], 1);
      return;
    }
    for (let r = 0; r < filas.length; r++) {
      const fila = filas[r];
      for (let i = 0; i < fila.length; i++) {
        const lit = fila[i] === '#';
        if (invertido) c.px(x0 + i, y0 + r, lit ? 0 : 1);
        else if (lit) c.px(x0 + i, y0 + r, 1);
      }
    }
  }

  // 3-px brackets at the corners of a shooter's box enlarged by 3 px.
  esquinas(u) {
    const c = this.lienzo;
    const x0 = Math.round(u.x - this.cam.x) - 3;
    const y0 = Math.round(u.y - this.cam.y) - 3;
    const x1 = x0 + u.w + 5;
    const y1 = y0 + u.h + 5;
    for (const [x, y, dx, dy] of [[x0, y0, 1, 1], [x1, y0, -1, 1], [x0, y1, 1, -1], [x1, y1, -1, -1]]) {
      for (let k = 0; k < 3; k++) {
        c.px(x + dx * k, y);
        c.px(x, y + dy * k);
      }
    }
  }

  dibujarMisilEnemigo(a) {
    const pos = this.posMisilEnemigo(a);
    if (!pos) return;
    const c = this.lienzo;
    const x = Math.round(pos[0]);
    const y = Math.round(pos[1]);
    c.rect(x - 1, y - 1, 4, 4, 0);
    c.rect(x, y, 2, 2, 1);
    for (let k = 1; k <= 4; k++) {
      const p = this.posMisilEnemigo(a, 0.035 * k);
      if (p) c.px(Math.round(p[0]), Math.round(p[1]));
    }
    if (Math.floor(this.reloj / 50) % 2 === 0) {
      const p = this.posMisilEnemigo(a, 0.175);
      if (p) c.px(Math.round(p[0]), Math.round(p[1]));
    }
  }

  dibujarExplosion(e) {
    const c = this.lienzo;
    const t = this.reloj;
    const ox = this.cam.x;
    const oy = this.cam.y;
    for (const b of e.estallidos) {
      if (t < b.desde || t >= b.desde + b.dur) continue;
      const r = Math.round(radioEstallido(b, t));
      const x = Math.round(b.x - ox);
      const y = Math.round(b.y - oy);
      c.disco(x, y, r + 1, 0);
      if (Math.floor((t - b.desde) / 80) % 2 === 0) c.disco(x, y, r, 1);
      else this.circuloHueco(x, y, r);
    }
    if (e.chispas && t >= e.chispas.desde && t < e.chispas.desde + 700) {
      const p = (t - e.chispas.desde) / 700;
      for (let i = 0; i < e.chispas.n; i++) {
        const a = (2 * Math.PI * i) / e.chispas.n;
        const from = i % 2 ? 5 : 8;
        const to = i % 2 ? 17 : 20;
        const d = from + (to - from) * p;
        c.px(Math.round(e.chispas.x - ox + d * Math.cos(a)), Math.round(e.chispas.y - oy + d * Math.sin(a)));
      }
    }
    const h = e.humo;
    if (h && t >= h.desde && t < h.desde + 1500) {
      const p = (t - h.desde) / 1500;
      const flicker = Math.floor((t - h.desde) / 250) % 2;
      h.puffs.forEach(([dx, dy], i) => {
        const x = Math.round(h.x - ox + dx + ((i + flicker) % 2));
        const y = Math.round(h.y - oy + dy - 10 * p);
        c.rect(x, y, 2, 2, 1);
      });
    }
  }

  circuloHueco(cx, cy, r) {
    const c = this.lienzo;
    for (let dy = -r; dy <= r; dy++) {
      for (let dx = -r; dx <= r; dx++) {
        const d2 = dx * dx + dy * dy;
        if (d2 >= (r - 1) * (r - 1) && d2 <= r * r + 0.5 * r) c.px(cx + dx, cy + dy);
      }
    }
  }

  mira() {
    const c = this.lienzo;
    const x = Math.round(this.cruz.x);
    const y = Math.round(this.cruz.y);
    for (let xx = 0; xx < VISTA_W; xx++) {
      const d = Math.abs(xx - x);
      if (d === 1 || d === 2) continue;
      c.px(xx, y);
      if (d > 0 && d % 8 === 0) {
        c.px(xx, y - 1);
        c.px(xx, y + 1);
      }
    }
    for (let yy = 0; yy < VISTA_H; yy++) {
      const d = Math.abs(yy - y);
      if (d === 1 || d === 2) continue;
      c.px(x, yy);
      if (d > 0 && d % 8 === 0) {
        c.px(x - 1, yy);
        c.px(x + 1, yy);
      }
    }
    this.circuloHueco(x, y, Math.round(34 - 27 * Math.min(1, this.progreso)));
  }

  // Blinking brackets 12 px out from the crosshair and a warning sign above it.
  aviso() {
    const c = this.lienzo;
    const x = Math.round(this.cruz.x);
    const y = Math.round(this.cruz.y);
    for (const [sx, sy] of [[-1, -1], [1, -1], [-1, 1], [1, 1]]) {
      for (let k = 0; k < 4; k++) {
        c.px(x + sx * (12 - k), y + sy * 12);
        c.px(x + sx * 12, y + sy * (12 - k));
      }
    }
    senal(c, x - 3, y - 21 - 3, 7, 6);
  }

  dibujarDerrota(screens) {
    const t = this.reloj;
    for (let i = 0; i < 9; i++) {
      const s = screens[i];
      for (let y = 0; y < 40; y++) for (let x = y % 2; x < 72; x += 2) setPx(s, x, y, 0);
    }
    if (this.culpable) {
      const u = this.culpable;
      this.dibujarUnidad(u, false, false);
      const [cx, cy] = centro(u);
      this.circuloHueco(Math.round(cx - this.cam.x), Math.round(cy - this.cam.y), Math.floor(t / 250) % 2 ? 13 : 9);
    }
    textoPerfilado(screens[3], 'HAS');
    textoPerfilado(screens[4], 'PERDIDO');
    this.pantallaPuntos(screens[9]);
    if (this.culpable && t - this.derrotaDesde < DESTELLO_MS) for (let i = 0; i < 9; i++) invertScreen(screens[i]);
  }

  pantallaPuntos(s) {
    drawText('PUNTOS', 36, 2, false, 1, s);
    drawText(String(this.puntos), 36, 16, true, 2, s);
  }

  pantallaJuego(s) {
    const t = this.reloj;
    if (this.vuelo !== null) drawText(`Z${this.zona + 2}`, 36, 14, true, 2, s);
    else if (this.mensaje) drawText(this.mensaje.texto, 36, 14, true, 2, s);
    else {
      drawText('PUNTOS', 36, 8, false, 1, s);
      drawText(String(this.puntos), 36, 19, true, 2, s);
    }
    for (let k = 0; k < VIDAS; k++) {
      const lost = k >= this.vidas;
      const blinking = this.golpe && k === this.golpe.vidas && t - this.golpe.desde < 900;
      if (!lost || (blinking && Math.floor((t - this.golpe.desde) / 150) % 2 === 0)) fillRect(s, 2 + 6 * k, 1, 4, 4);
    }
    if (this.amenazas.length && Math.floor(t / 150) % 2 === 0) senalPantalla(s, 21, 0);
    if (this.vuelo === null) {
      for (let x = 31; x <= 69; x++) {
        setPx(s, x, 1);
        setPx(s, x, 4);
      }
      setPx(s, 31, 2);
      setPx(s, 31, 3);
      setPx(s, 69, 2);
      setPx(s, 69, 3);
      fillRect(s, 32, 2, Math.round(37 * (1 - Math.min(1, this.tiempoZona / ZONA_MS))), 2);
    }
    if (this.fase === 'explosion' && this.mensaje && this.mensaje.texto !== 'FALLO') drawSparkle(s, 64, 33, 4);
  }
}

// A warning triangle of w × h on the canvas with a gap for its mark, outlined dark.
function senal(c, x, y, w, h) {
  const pts = trianguloPuntos(w, h);
  for (const [dx, dy] of pts) for (let oy = -1; oy <= 1; oy++) for (let ox = -1; ox <= 1; ox++) c.px(x + dx + ox, y + dy + oy, 0);
  for (const [dx, dy] of pts) c.px(x + dx, y + dy, 1);
}

function senalPantalla(s, x, y) {
  for (const [dx, dy] of trianguloPuntos(8, 7)) setPx(s, x + dx, y + dy);
}

// The lit points of a filled triangle pointing up with its middle column open for the "!" gap.
function trianguloPuntos(w, h) {
  const pts = [];
  const mid = (w - 1) / 2;
  for (let r = 0; r < h; r++) {
    const half = (mid * (r + 1)) / h;
    for (let x = 0; x < w; x++) {
      if (Math.abs(x - mid) > half + 0.01) continue;
      const gap = Math.abs(x - mid) < 1 && r >= 1 && r !== h - 2;
      if (!gap) pts.push([x, r]);
    }
  }
  return pts;
}

// Big text centred on a screen with a one-pixel dark outline over the picture.
function textoPerfilado(s, text) {
  const layer = new Uint8Array(360);
  drawText(text, 36, 11, true, 2, layer);
  for (let y = 0; y < 40; y++) {
    for (let x = 0; x < 72; x++) {
      let near = false;
      for (let dy = -1; dy <= 1 && !near; dy++) for (let dx = -1; dx <= 1 && !near; dx++) near = getPx(layer, x + dx, y + dy) === 1;
      if (near) setPx(s, x, y, 0);
    }
  }
  for (let i = 0; i < 360; i++) s[i] |= layer[i];
}

// --- the demonstration's gunner

// A free spot: up to 40 random points until one lies more than 16 px outside every unit's box.
export function sitioLibre(unidades, aleatorio) {
  for (let i = 0; i < 40; i++) {
    const x = 20 + aleatorio(208);
    const y = 15 + aleatorio(118);
    const lejos = unidades.every((u) => x < u.x - 16 || x > u.x + u.w + 16 || y < u.y - 16 || y > u.y + u.h + 16);
    if (lejos) return { x, y };
  }
  return { x: 20, y: 15 };
}

function misilBot(game, aleatorio) {
  const clock = new BotClock();
  let misil = 0;
  let listo = Infinity;
  let destino = null;
  let buscandoDesde = 0;
  let pulsados = false;
  const ultimo = { 1: -Infinity, 2: -Infinity };
  const botones = (pulsado) => {
    clock.en(0, { tipo: 'mando-boton', mando: 1, pulsado });
    clock.en(0, { tipo: 'mando-boton', mando: 2, pulsado });
    pulsados = pulsado;
  };
  function objetivo(v) {
    const dentro = v.unidades.filter((u) => {
      const cx = u.x + u.w / 2;
      const cy = u.y + u.h / 2;
      return cx >= 4 && cy >= 4 && cx <= VISTA_W - 5 && cy <= VISTA_H - 5;
    });
    if (!dentro.length) return null;
    const quietos = dentro.filter((u) => !u.mueve);
    const pool = quietos.length ? quietos : dentro;
    const dist = (u) => Math.hypot(u.x + u.w / 2 - v.cruz.x, u.y + u.h / 2 - v.cruz.y);
    const u = pool.reduce((a, b) => (dist(b) < dist(a) ? b : a));
    return { x: u.x + u.w / 2, y: u.y + u.h / 2 };
  }
  return {
    reloj: clock,
    paso(dt) {
      clock.avanzar(dt);
      const v = game.paraBot;
      if (v) {
        if (v.fase !== 'cayendo' || v.misil !== misil) {
          if (pulsados) botones(false);
        }
        if (v.fase === 'cayendo' && v.misil !== misil) {
          misil = v.misil;
          listo = clock.ahora + reactionDelay(aleatorio);
          destino = misil > 2 ? sitioLibre(v.unidades, aleatorio) : null;
          buscandoDesde = clock.ahora;
        }
        if (v.fase === 'cayendo' && clock.ahora >= listo && !pulsados) {
          let aim = destino;
          if (!aim) {
            aim = objetivo(v);
            if (!aim && clock.ahora - buscandoDesde >= 3000) aim = destino = sitioLibre(v.unidades, aleatorio);
          }
          if (aim) {
            const off = { 1: aim.x - v.cruz.x, 2: aim.y - v.cruz.y };
            let dentro = true;
            for (const m of [1, 2]) {
              const d = off[m];
              if (Math.abs(d) <= 3) continue;
              dentro = false;
              const wait = Math.abs(d) > 14 ? 40 : 100;
              if (clock.ahora - ultimo[m] < wait) continue;
              ultimo[m] = clock.ahora;
              clock.en(0, { tipo: 'mando', mando: m, delta: d > 0 ? -1 : 1 });
            }
            if (dentro) botones(true);
          }
        }
      }
      return clock.vencidos();
    },
    soltar() {
      const out = clock.vaciar().filter((r) => r.tipo === 'mando-boton' && !r.pulsado);
      if (pulsados) {
        out.push({ tipo: 'mando-boton', mando: 1, pulsado: false }, { tipo: 'mando-boton', mando: 2, pulsado: false });
        pulsados = false;
      }
      return out;
    },
  };
}

export const misil = Object.freeze({
  id: 'misil',
  nombre: 'Air Strike',
  descripcion: 'Eres el artillero de un VTOL. Mueve la mira con los dos mandos (izquierdo: horizontal, derecho: vertical) y pon objetivos dentro del círculo antes de que se cierre y caiga el misil: tiendas, soldados, depósitos, camiones y tanques. Cuanto más pequeño el objetivo, más puntos, y los vehículos en marcha valen más. Pulsa un mando para que caiga antes, o los dos para que caiga aún más rápido: vale más puntos. Lo destruido no vuelve. Son seis zonas en ruta de ida: se acaba en la última, y las vidas que quedan dan puntos. Hay cazas, un helicóptero que despega en algunos helipuertos y patrullas que cruzan las carreteras. Desde la tercera zona te disparan: destruye a quien te apunta antes de que impacte. El VTOL se mece. Tres fallos o impactos y se acaba.',
  icono: '#MISIL',
  unidad: 'puntos',
  mejorSiMenor: false,
  estadisticas: Object.freeze({
    suma: [['total', 'Objetivos destruidos'], ['tienda', 'Tiendas'], ['soldado', 'Soldados'], ['deposito', 'Depósitos'],
      ['camion', 'Camiones'], ['tanque', 'Tanques'], ['patrulla', 'Patrullas'], ['helicoptero', 'Helicópteros']],
    max: [['aLaVez', 'Más objetivos con un solo misil'], ['zona', 'Zona más lejana']],
  }),
  crear: (o = {}) => new Misil(o.aleatorio),
  bot: misilBot,
});
