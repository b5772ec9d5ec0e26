// What moves on Air Strike's map: vehicles on the one-way roads (lone patrol cars and convoys that share one
// path), helicopters taking off from their pads, groups of soldiers walking their routes, and the explosions
// and smoke that hits leave. Randomness comes only from the game's `aleatorio`.
import {
  EXPLANADAS, HELIPUERTOS, MUNDO_H, MUNDO_W, RUTAS, TIPOS, TRAMOS, VECTOR, direccionTramo, orientar, puntoTramo, salidas,
  tramo,
} from './misil-mundo.js';

export const VISTA_W = 248;
export const VISTA_H = 148;
export const GAP = 4;
const LEJOS = 400;
const CERCA = 200;
const PASOS_CONVOY = 4;
const HELI_DESPEGUE_MS = 1000;
const HELI_ACEL = 45;
const HELI_MAX = 70;
const SOLDADO_SEP = 6;
const DESCARGA_MS = 3000;
const RADIO_APARCADO = 25;

// --- boxes

export const caja = (u) => ({ x: u.x, y: u.y, w: u.w, h: u.h });
export const centro = (u) => [u.x + u.w / 2, u.y + u.h / 2];

// Distance between two boxes (0 when they touch or overlap).
export function distanciaCajas(a, b) {
  const dx = Math.max(0, a.x - (b.x + b.w), b.x - (a.x + a.w));
  const dy = Math.max(0, a.y - (b.y + b.h), b.y - (a.y + a.h));
  return Math.hypot(dx, dy);
}

export const enVista = (b, cam) => b.x < cam.x + VISTA_W && b.x + b.w > cam.x && b.y < cam.y + VISTA_H && b.y + b.h > cam.y;
const vistaDe = (cam) => ({ x: cam.x, y: cam.y, w: VISTA_W, h: VISTA_H });

// --- units on roads

// Puts a road unit where its segment and distance say: facing the segment's way, its picture's centre on the
// road at that distance.
export function colocarEnTramo(u, t, d) {
  u.tramo = t;
  u.dist = d;
  u.dir = direccionTramo(t);
  const k = TIPOS[u.tipo];
  const horiz = u.dir === 'der' || u.dir === 'izq';
  u.w = horiz ? k.ancho : k.alto;
  u.h = horiz ? k.alto : k.ancho;
  const [cx, cy] = puntoTramo(t, d);
  u.x = cx - u.w / 2;
  u.y = cy - u.h / 2;
}

const esCarretera = (u) => !!u.tramo;
const anchoTipo = (u) => TIPOS[u.tipo].ancho;
const altoTipo = (u) => TIPOS[u.tipo].alto;

// How far U may advance before coming closer to another road unit than their gap (Infinity with none in reach).
export function espacioLibre(unidades, u) {
  const t = u.tramo;
  const resto = t.largo - u.dist;
  const iu = unidades.indexOf(u);
  let libre = Infinity;
  for (let j = 0; j < unidades.length; j++) {
    const v = unidades[j];
    if (v === u || !esCarretera(v)) continue;
    const mismo = (anchoTipo(u) + anchoTipo(v)) / 2 + GAP;
    const cruce = (anchoTipo(u) + anchoTipo(v) + altoTipo(u) + altoTipo(v)) / 2 + 1;
    let distancia = null;
    let hueco = mismo;
    if (v.tramo === t) {
      if (v.dist > u.dist || (v.dist === u.dist && j < iu)) distancia = v.dist - u.dist;
    } else if (v.tramo.de === t.a) {
      distancia = resto + v.dist;
      hueco = direccionTramo(v.tramo) === direccionTramo(t) ? mismo : cruce;
    } else if (v.tramo.a === t.a) {
      const rv = v.tramo.largo - v.dist;
      if (rv < resto || (rv === resto && j < iu)) {
        distancia = resto - rv;
        hueco = cruce;
      }
    }
    if (distancia !== null) libre = Math.min(libre, distancia - hueco);
  }
  return libre;
}

// The segment a road unit takes after its current one; a convoy extends its shared path when needed.
function siguienteTramo(u, aleatorio) {
  if (u.convoy) {
    const c = u.convoy;
    while (c.ruta.length <= u.paso + 1) {
      const last = c.ruta[c.ruta.length - 1];
      const opts = salidas(last.a);
      c.ruta.push(opts[aleatorio(opts.length)]);
    }
    return c.ruta[u.paso + 1];
  }
  if (!u.siguiente) {
    const opts = salidas(u.tramo.a);
    u.siguiente = opts[aleatorio(opts.length)];
  }
  return u.siguiente;
}

// Where a road unit would be after `s` px more along its known path, or null past it.
function adelante(u, s) {
  let t = u.tramo;
  let d = u.dist + s;
  let paso = u.paso ?? 0;
  while (d > t.largo) {
    d -= t.largo;
    let next;
    if (u.convoy) next = u.convoy.ruta[++paso];
    else next = t === u.tramo ? u.siguiente : null;
    if (!next) return null;
    t = next;
  }
  return { t, d };
}

function cajaEn(u, t, d) {
  const dir = direccionTramo(t);
  const horiz = dir === 'der' || dir === 'izq';
  const w = horiz ? anchoTipo(u) : altoTipo(u);
  const h = horiz ? altoTipo(u) : anchoTipo(u);
  const [cx, cy] = puntoTramo(t, d);
  return { x: cx - w / 2, y: cy - h / 2, w, h };
}

// Whether a road unit outside the view would come into it within `alcance` px of travel (10-px steps).
function entraraEnVista(u, cam, alcance) {
  if (enVista(caja(u), cam)) return false;
  for (let s = 10; s <= alcance; s += 10) {
    const p = adelante(u, s);
    if (!p) return false;
    if (enVista(cajaEn(u, p.t, p.d), cam)) return true;
  }
  return false;
}

// --- the traffic of a game

export class Trafico {
  constructor(aleatorio) {
    this.aleatorio = aleatorio;
    this.llegada = 0;
    this.convoyes = 0;
  }

  // Moves every road unit by dt at the zone's speed factor k.
  mover(unidades, dt, k) {
    for (const u of unidades) {
      if (!esCarretera(u)) continue;
      const base = u.convoy ? u.convoy.velocidad : TIPOS[u.tipo].velocidad;
      const v = base * k;
      let avance = Math.max(0, Math.min((v * dt) / 1000, espacioLibre(unidades, u)));
      const job = u.trabajo;
      if (job?.zona && job.fase === 'camino') {
        const e = EXPLANADAS[job.zona];
        if (u.tramo.id === e.tramo && u.dist + avance >= e.distancia) {
          // at the unloading place: off the road and across to the square
          colocarEnTramo(u, u.tramo, e.distancia);
          salirDeCarretera(u, e);
          continue;
        }
      }
      u.velocidad = dt > 0 ? (avance * 1000) / dt : 0;
      let d = u.dist + avance;
      let t = u.tramo;
      while (d > t.largo) {
        d -= t.largo;
        const next = siguienteTramo(u, this.aleatorio);
        if (u.convoy) u.paso += 1;
        else u.siguiente = null;
        t = next;
        if (u.trabajo?.zona && t.id !== EXPLANADAS[u.trabajo.zona].tramo) u.trabajo = null;
      }
      colocarEnTramo(u, t, d);
      if (!u.convoy && !u.siguiente) siguienteTramo(u, this.aleatorio);
    }
  }

  // A convoy of 1 + random(convoyMax) trucks or tanks, or a lone patrol car; null when it does not fit on t.
  nuevoConvoy(nivel) {
    const a = this.aleatorio;
    const tipos = a(1000) < nivel.patrulla * 1000
      ? ['patrulla']
      : Array.from({ length: 1 + a(nivel.convoyMax) }, () => (a(2) ? 'tanque' : 'camion'));
    return tipos;
  }

  // Tries once to put the vehicles on a random segment; answers the new units or null.
  intentar(unidades, tipos, acepta) {
    const a = this.aleatorio;
    const t = TRAMOS[a(TRAMOS.length)];
    const anchos = tipos.map((tp) => TIPOS[tp].ancho);
    const seps = anchos.slice(1).map((w, i) => (anchos[i] + w) / 2 + GAP + 2);
    const largoConvoy = seps.reduce((s, v) => s + v, 0);
    const libre = t.largo - anchos[0] / 2 - largoConvoy;
    const fraccion = a(1001) / 1000;
    if (libre < 0) return null;
    const convoy = tipos.length > 1
      ? { id: ++this.convoyes, ruta: [t], velocidad: Math.min(...tipos.map((tp) => TIPOS[tp].velocidad)) }
      : null;
    if (convoy) while (convoy.ruta.length < PASOS_CONVOY + 1) {
      const opts = salidas(convoy.ruta[convoy.ruta.length - 1].a);
      convoy.ruta.push(opts[a(opts.length)]);
    }
    let d = largoConvoy + fraccion * libre;
    const nuevos = tipos.map((tipo, i) => {
      if (i > 0) d -= seps[i - 1];
      const u = { tipo, velocidad: 0, dispara: false, convoy, paso: 0, siguiente: null };
      colocarEnTramo(u, t, d);
      return u;
    });
    if (!convoy) siguienteTramo(nuevos[0], a);
    // no road unit closer than its gap to another
    const todos = [...unidades, ...nuevos];
    for (const u of nuevos) if (espacioLibre(todos, u) < 0) return null;
    for (const v of unidades) if (esCarretera(v) && espacioLibre(todos, v) < 0) return null;
    return acepta(nuevos) ? nuevos : null;
  }

  // The two convoys of the start: each must show one vehicle inside the view.
  inicio(unidades, nivel, cam) {
    for (let n = 0; n < 2; n++) {
      for (let attempt = 0; attempt < 200; attempt++) {
        const nuevos = this.intentar(unidades, this.nuevoConvoy(nivel), (vs) => vs.some((u) => enVista(caja(u), cam)));
        if (nuevos) {
          unidades.push(...nuevos);
          break;
        }
      }
    }
    this.llegada = nivel.llegadaMs;
  }

  // One beat of traffic: far units go, then a new convoy comes when the road ahead of the view is quiet.
  paso(unidades, dt, nivel, cam) {
    const vista = vistaDe(cam);
    for (let i = unidades.length - 1; i >= 0; i--) {
      const u = unidades[i];
      if ((esCarretera(u) || u.vuelo) && distanciaCajas(caja(u), vista) > LEJOS) unidades.splice(i, 1);
    }
    this.llegada -= dt;
    const acercandose = unidades.some((u) => esCarretera(u) && entraraEnVista(u, cam, 40));
    const cerca = unidades.filter((u) => esCarretera(u) && distanciaCajas(caja(u), vista) <= CERCA).length;
    if (acercandose && (this.llegada > 0 || cerca >= nivel.maxVehiculos)) return;
    const alcance = acercandose ? 40 : 220;
    const intentos = acercandose ? 1 : 30;
    for (let n = 0; n < intentos; n++) {
      const nuevos = this.intentar(unidades, this.nuevoConvoy(nivel), (vs) => vs.every((u) => distanciaCajas(caja(u), vista) > 20)
        && vs.some((u) => distanciaCajas(caja(u), vista) <= 80)
        && entraraEnVista(vs[0], cam, alcance));
      if (nuevos) {
        unidades.push(...nuevos);
        this.llegada = nivel.llegadaMs;
        return;
      }
    }
  }
}

// --- jobs at a zone's square: unloading soldiers, deploying a missile launcher

// Lone vehicles of the given kinds (by default trucks and patrol cars) about to reach the zone's unloading place
// (on its segment before the place, or with that segment next); none while a vehicle holds the place.
export function candidatosDescarga(unidades, zona, tipos = ['camion', 'patrulla']) {
  const e = EXPLANADAS[zona];
  if (!e) return [];
  const t = tramo(e.tramo);
  const ocupada = unidades.some((u) => u.trabajo?.zona === zona);
  if (ocupada) return [];
  return unidades.filter((u) => u.tramo && !u.convoy && !u.trabajo && tipos.includes(u.tipo)
    && ((u.tramo === t && u.dist < e.distancia) || (u.siguiente === t)));
}

export function descargar(u, zona) {
  u.trabajo = { tipo: 'descarga', zona, fase: 'camino', desde: 0 };
}

// A truck that drives onto the zone's square and deploys a launcher there.
export function desplegar(u, zona) {
  u.trabajo = { tipo: 'lanzar', zona, fase: 'camino', desde: 0, listo: false };
}

function mirando(u, dir) {
  const [cx, cy] = centro(u);
  const k = TIPOS[u.tipo];
  u.dir = dir;
  const horiz = dir === 'der' || dir === 'izq';
  u.w = horiz ? k.ancho : k.alto;
  u.h = horiz ? k.alto : k.ancho;
  u.x = cx - u.w / 2;
  u.y = cy - u.h / 2;
}

function salirDeCarretera(u, e) {
  u.lugar = { tramo: u.tramo, dist: u.dist };
  u.tramo = null;
  u.siguiente = null;
  u.velocidad = 0;
  u.trabajo.fase = 'entrando';
  mirando(u, e.x > u.lugar.tramo.ax ? 'der' : 'izq');
}

// Vehicles off the road on their job: across to the square, soldiers out, back after 3 s, onto the road when free.
export function moverTrabajos(unidades, dt, k, reloj, ultimaZona, aleatorio) {
  for (const u of [...unidades]) {
    const job = u.trabajo;
    if (!job?.zona || job.fase === 'camino' || job.fase === 'desplegando') continue;
    const e = EXPLANADAS[job.zona];
    const v = (TIPOS[u.tipo].velocidad * k * dt) / 1000;
    const [cx] = centro(u);
    const roadX = u.lugar.tramo.ax;
    const squareX = e.x + 10;
    u.velocidad = 0;
    if (job.fase === 'entrando') {
      const step = Math.min(v, Math.abs(squareX - cx));
      u.x += Math.sign(squareX - cx) * step;
      u.velocidad = dt > 0 ? (step * 1000) / dt : 0;
      if (Math.abs(squareX - (cx + Math.sign(squareX - cx) * step)) < 1e-9) {
        if (job.tipo === 'lanzar') {
          u.velocidad = 0;
          job.fase = 'desplegando';
          job.desde = reloj;
          continue;
        }
        mirando(u, u.dir === 'der' ? 'izq' : 'der');
        job.fase = 'descargando';
        job.desde = reloj;
        const ruta = RUTAS.find((r) => r.zona === job.zona && r.inicio === 'aparcamiento');
        if (ruta) grupoAPie(unidades, ruta, ultimaZona, aleatorio);
      }
    } else if (job.fase === 'descargando') {
      if (reloj - job.desde >= DESCARGA_MS) job.fase = 'volviendo';
    } else if (job.fase === 'volviendo') {
      const step = Math.min(v, Math.abs(roadX - cx));
      u.x += Math.sign(roadX - cx) * step;
      u.velocidad = dt > 0 ? (step * 1000) / dt : 0;
      if (Math.abs(roadX - (cx + Math.sign(roadX - cx) * step)) < 1e-9) job.fase = 'esperando';
    } else if (job.fase === 'esperando' && subirACarretera(unidades, u, u.lugar.tramo, u.lugar.dist, aleatorio)) {
      u.lugar = null;
    }
  }
}

// Puts a vehicle onto the road at distance d of segment t when no road unit would then be closer than its gap to
// another; answers whether it could. It leaves its job and picks its next segment.
function subirACarretera(unidades, u, t, d, aleatorio) {
  const prueba = { ...u };
  colocarEnTramo(prueba, t, d);
  const todos = unidades.map((x) => (x === u ? prueba : x));
  if (espacioLibre(todos, prueba) < 0 || todos.some((x) => x !== prueba && x.tramo && espacioLibre(todos, x) < 0)) return false;
  colocarEnTramo(u, t, d);
  u.trabajo = null;
  const opts = salidas(t.a);
  u.siguiente = opts[aleatorio(opts.length)];
  return true;
}

// --- a boarded vehicle driving off from its parking place

// A parked vehicle with a start place turns towards the road point of that place (along the larger of the two
// distances), drives along that axis until it is level with it, and joins the road there once the road is free.
export function arrancar(u) {
  const t = tramo(u.salida.tramo);
  const [px, py] = puntoTramo(t, u.salida.distancia);
  const [cx, cy] = centro(u);
  const eje = Math.abs(px - cx) >= Math.abs(py - cy) ? 'x' : 'y';
  mirando(u, eje === 'x' ? (px >= cx ? 'der' : 'izq') : (py >= cy ? 'aba' : 'arr'));
  u.trabajo = { tipo: 'salida', fase: 'yendo', eje, tramo: t, distancia: u.salida.distancia, meta: eje === 'x' ? px : py };
}

export function moverSalidas(unidades, dt, k, aleatorio) {
  for (const u of unidades) {
    const job = u.trabajo;
    if (job?.tipo !== 'salida') continue;
    u.velocidad = 0;
    if (job.fase === 'yendo') {
      const [cx, cy] = centro(u);
      const c = job.eje === 'x' ? cx : cy;
      const step = Math.min((TIPOS[u.tipo].velocidad * k * dt) / 1000, Math.abs(job.meta - c));
      if (job.eje === 'x') u.x += Math.sign(job.meta - c) * step;
      else u.y += Math.sign(job.meta - c) * step;
      u.velocidad = dt > 0 ? (step * 1000) / dt : 0;
      if (Math.abs(job.meta - c) - step < 1e-9) job.fase = 'esperando';
    } else if (subirACarretera(unidades, u, job.tramo, job.distancia, aleatorio)) {
      u.salida = null;
    }
  }
}

// --- helicopters

// A helicopter standing centred on the zone's pad, with chance `heli`.
export function quizaHelicoptero(unidades, zona, nivel, reloj, aleatorio) {
  const pad = HELIPUERTOS[zona];
  if (!pad || !(aleatorio(1000) < nivel.heli * 1000)) return null;
  const k = TIPOS.helicoptero;
  const u = {
    tipo: 'helicoptero', dir: 'der', x: pad[0] - k.ancho / 2, y: pad[1] - k.alto / 2, w: k.ancho, h: k.alto,
    velocidad: 0, dispara: false, vuelo: { despegue: reloj + HELI_DESPEGUE_MS, rumbo: null, v: 0 },
  };
  unidades.push(u);
  return u;
}

export function moverVoladores(unidades, dt, reloj, cam, aleatorio) {
  for (let i = unidades.length - 1; i >= 0; i--) {
    const u = unidades[i];
    const f = u.vuelo;
    if (!f) continue;
    if (f.rumbo === null) {
      if (reloj < f.despegue) continue;
      f.rumbo = (aleatorio(360) * Math.PI) / 180;
      const c = Math.cos(f.rumbo);
      const s = Math.sin(f.rumbo);
      const dir = Math.abs(c) >= Math.abs(s) ? (c > 0 ? 'der' : 'izq') : (s > 0 ? 'aba' : 'arr');
      const [cx, cy] = centro(u);
      u.dir = dir;
      const filas = orientar(TIPOS.helicoptero.filas, dir);
      u.w = filas[0].length;
      u.h = filas.length;
      u.x = cx - u.w / 2;
      u.y = cy - u.h / 2;
    }
    f.v = Math.min(HELI_MAX, f.v + (HELI_ACEL * dt) / 1000);
    u.velocidad = f.v;
    u.x += (Math.cos(f.rumbo) * f.v * dt) / 1000;
    u.y += (Math.sin(f.rumbo) * f.v * dt) / 1000;
    if (f.v > 0 && !enVista(caja(u), cam)) unidades.splice(i, 1);
  }
}

// --- groups of soldiers

// The point `s` px along a route (before its start on the backward extension of its first leg).
export function puntoRuta(puntos, s) {
  if (s <= 0) {
    const [[x0, y0], [x1, y1]] = puntos;
    const l = Math.hypot(x1 - x0, y1 - y0) || 1;
    return [x0 + ((x0 - x1) / l) * -s, y0 + ((y0 - y1) / l) * -s];
  }
  for (let i = 0; i < puntos.length - 1; i++) {
    const [x0, y0] = puntos[i];
    const [x1, y1] = puntos[i + 1];
    const l = Math.hypot(x1 - x0, y1 - y0);
    if (s <= l) return [x0 + ((x1 - x0) * s) / l, y0 + ((y1 - y0) * s) / l];
    s -= l;
  }
  return puntos[puntos.length - 1];
}

export const largoRuta = (puntos) => puntos.slice(1).reduce((s, p, i) => s + Math.hypot(p[0] - puntos[i][0], p[1] - puntos[i][1]), 0);

// Routes a group may walk on its own in a zone: not from a parking place and not ending by boarding.
export const rutasAPie = (zona) => RUTAS.filter((r) => r.zona === zona && r.inicio !== 'aparcamiento' && r.fin !== 'subir');

const VEHICULOS = new Set(['camion', 'tanque', 'patrulla', 'lanzador']);

// Boarding routes of a zone that have a vehicle to board: one parked (still, on no road, on no job) within 25 px
// of the route's end and not already awaited by a group. Answers [{ruta, vehiculo}].
export function subidasPosibles(unidades, zona) {
  const esperados = new Set(unidades.filter((u) => u.pie?.grupo?.vehiculo).map((u) => u.pie.grupo.vehiculo));
  const out = [];
  for (const ruta of RUTAS) {
    if (ruta.zona !== zona || ruta.fin !== 'subir') continue;
    const [ex, ey] = ruta.puntos[ruta.puntos.length - 1];
    const fin = { x: ex, y: ey, w: 0, h: 0 };
    const vehiculo = unidades.find((u) => VEHICULOS.has(u.tipo) && !u.tramo && !u.trabajo && !u.convoy && !u.velocidad
      && !esperados.has(u) && distanciaCajas(fin, caja(u)) <= RADIO_APARCADO);
    if (vehiculo) out.push({ ruta, vehiculo });
  }
  return out;
}

// A group of 2 + random(3) soldiers on a route; in the last zone each has a 1-in-4 chance to carry an RPG. A group
// on a boarding route is given the vehicle it boards.
export function grupoAPie(unidades, ruta, ultimaZona, aleatorio, vehiculo = null) {
  const n = 2 + aleatorio(3);
  const total = largoRuta(ruta.puntos);
  const grupo = { vehiculo, miembros: [] };
  for (let k = 0; k < n; k++) {
    const tipo = ultimaZona && aleatorio(4) === 0 ? 'rpg' : 'soldado';
    const t = TIPOS[tipo];
    const u = {
      tipo, dir: 'der', w: t.ancho, h: t.alto, x: 0, y: 0, velocidad: 0, dispara: false,
      pie: { ruta, s: -SOLDADO_SEP * k, k, total, grupo, llegado: false },
    };
    situarSoldado(u);
    grupo.miembros.push(u);
  }
  unidades.push(...grupo.miembros);
  return grupo.miembros;
}

function situarSoldado(u) {
  const [x, y] = puntoRuta(u.pie.ruta.puntos, u.pie.s);
  u.x = x - u.w / 2;
  u.y = y - u.h / 2;
}

function quedarse(u) {
  u.pie = null;
  u.velocidad = 0;
  u.dispara = u.tipo === 'rpg';
}

// Walks the soldiers; at the end they stay (standing still, RPG soldiers ready to fire), go in, or wait by the
// vehicle they board. A group whose vehicle is gone stays where it is; once every soldier of a group still alive
// has reached its vehicle, the group vanishes and the vehicle drives off.
export function moverSoldados(unidades, dt, k) {
  const vivos = new Set(unidades);
  const grupos = new Set();
  for (let i = unidades.length - 1; i >= 0; i--) {
    const u = unidades[i];
    const p = u.pie;
    if (!p) continue;
    const vehiculo = p.grupo?.vehiculo;
    if (vehiculo && !vivos.has(vehiculo)) {
      quedarse(u);
      continue;
    }
    if (vehiculo) grupos.add(p.grupo);
    const meta = p.ruta.fin === 'quedarse' ? p.total - SOLDADO_SEP * p.k : p.total;
    const v = TIPOS[u.tipo].velocidad * k;
    const s = Math.min(meta, p.s + (v * dt) / 1000);
    u.velocidad = dt > 0 ? ((s - p.s) * 1000) / dt : 0;
    p.s = s;
    situarSoldado(u);
    if (s < meta) continue;
    if (p.ruta.fin === 'entrar') {
      unidades.splice(i, 1);
      continue;
    }
    if (p.ruta.fin === 'subir') {
      p.llegado = true;
      u.velocidad = 0;
      continue;
    }
    quedarse(u);
  }
  for (const g of grupos) {
    const quedan = g.miembros.filter((m) => vivos.has(m));
    if (!quedan.every((m) => m.pie?.llegado)) continue;
    for (const m of quedan) unidades.splice(unidades.indexOf(m), 1);
    if (g.vehiculo.salida) arrancar(g.vehiculo);
  }
}

export const camina = (u) => !!u.pie;
export const vuela = (u) => !!u.vuelo;

// --- explosions

// The bursts, sparks and smoke a hit leaves at (x, y), starting at `desde`.
export function explosion(tipo, x, y, desde, aleatorio) {
  const e = { estallidos: [], chispas: null, humo: null };
  if (tipo === 'deposito') {
    e.estallidos.push({ x, y, r: 12, desde, dur: 900 });
    e.chispas = { x, y, desde, n: 8 };
  } else if (tipo === 'tienda' || tipo === 'soldado' || tipo === 'rpg') {
    e.estallidos.push({ x, y, r: 4, desde, dur: 300 });
  } else {
    let t = desde;
    const n = 2 + aleatorio(2);
    for (let i = 0; i < n; i++) {
      e.estallidos.push({ x: x + aleatorio(7) - 3, y: y + aleatorio(7) - 3, r: 4 + aleatorio(2), desde: t, dur: 300 });
      t += 60 + aleatorio(61);
    }
    e.estallidos.push({ x, y, r: 7, desde: t, dur: 450 });
  }
  const fin = Math.max(...e.estallidos.map((b) => b.desde + b.dur));
  const puffs = 3 + aleatorio(2);
  e.humo = { x, y, desde: fin, puffs: Array.from({ length: puffs }, () => [aleatorio(5) - 2, aleatorio(5) - 2]) };
  e.fin = fin + 1500;
  return e;
}

// Radius of a burst at time t: half to full over its first 60 %, back to half over the rest.
export function radioEstallido(b, t) {
  const p = Math.min(1, Math.max(0, (t - b.desde) / b.dur));
  return p < 0.6 ? b.r * (0.5 + (0.5 * p) / 0.6) : b.r * (1 - (0.5 * (p - 0.6)) / 0.4);
}

export const dentroDelMundo = (x, y) => x >= 0 && y >= 0 && x < MUNDO_W && y < MUNDO_H;
export { VECTOR };
