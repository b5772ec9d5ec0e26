// Air Strike's world: the 1200 × 440 one-bit map (terrain, water, roads and structures), the road graph, the
// unit kinds with their pictures and values, the units placed at the start, and the wreck sprites.
export const MUNDO_W = 1200;
export const MUNDO_H = 440;

// --- road graph

export const NODOS = Object.freeze({
  a: [60, 200], b: [184, 200], c: [228, 200], d: [512, 200], f: [60, 140], h: [228, 140], g: [184, 384],
  q: [512, 384], r: [872, 384], s: [872, 234], u: [1142, 234], w: [1142, 148], x: [764, 148], y: [764, 200],
});

// One-way segments, first node to second, in this order (the order of the segments leaving a node).
export const TRAMOS = Object.freeze(
  ['af', 'fh', 'hc', 'cb', 'ba', 'bg', 'gq', 'qd', 'dc', 'qr', 'rs', 'su', 'uw', 'wx', 'xy', 'yd'].map((n) => {
    const [ax, ay] = NODOS[n[0]];
    const [bx, by] = NODOS[n[1]];
    return Object.freeze({ id: n, de: n[0], a: n[1], ax, ay, bx, by, largo: Math.abs(bx - ax) + Math.abs(by - ay) });
  }),
);
export const tramo = (id) => TRAMOS.find((t) => t.id === id) ?? null;
export const salidas = (nodo) => TRAMOS.filter((t) => t.de === nodo);
// The dead end that carries no traffic.
export const CALLEJON = Object.freeze({ ax: 144, ay: 140, bx: 144, by: 105 });
export const ROAD_HALF = 4;

// Direction of a segment: across when the x differ ("der" when B is further right), else down or up.
export function direccionTramo(t) {
  if (t.ax !== t.bx) return t.bx > t.ax ? 'der' : 'izq';
  return t.by > t.ay ? 'aba' : 'arr';
}

// The point at distance d along a segment.
export function puntoTramo(t, d) {
  const dir = direccionTramo(t);
  const [dx, dy] = VECTOR[dir];
  return [t.ax + dx * d, t.ay + dy * d];
}

export const VECTOR = Object.freeze({ der: [1, 0], izq: [-1, 0], aba: [0, 1], arr: [0, -1] });

// --- unit kinds

function kind(id, speed, rows, second = null, value = null) {
  const w = Math.max(...rows.map((r) => r.length));
  const pad = (rs) => rs.map((r) => r.padEnd(w, '.'));
  const h = rows.length;
  return Object.freeze({
    id,
    velocidad: speed,
    ancho: w,
    alto: h,
    valor: value ?? Math.min(60, Math.round(2000 / (w * h))),
    filas: Object.freeze(pad(rows)),
    filas2: second ? Object.freeze(pad(second)) : null,
    dispara: id === 'antiaereo' || id === 'rpg',
  });
}

const TRUCK = ['###########...', '##############', '##########.###', '##############', '###########...'];
const AA = ['........#.', '###....#.#', '#.#...#.#.', '.#...#.#..', '.#..#.#...', '.#.#.#....', '##########', '##########', '.##.##.##.', '.##.##.##.'];
const rotor3 = ['......#......', '......#......', '......#......'];
const heliBody = ['#...#####....', '#...#####....'];

export const TIPOS = Object.freeze({
  tienda: kind('tienda', 0, ['###########', '##.......##', '#.#.....#.#', '#..#...#..#', '#...#.#...#', '#....#....#', '#...#.#...#', '#..#...#..#', '#.#.....#.#', '##.......##', '###########']),
  camion: kind('camion', 22, TRUCK),
  tanque: kind('tanque', 12, ['###########', '#.#.#.#.#.#', '###########', '...#####', '...#...#########', '...#####', '###########', '#.#.#.#.#.#', '###########']),
  deposito: kind('deposito', 0, ['..#####..', '.#.....#.', '##.###.##', '#..#.#..#', '#########', '#..#.#..#', '##.###.##', '.#.....#.', '..#####..']),
  soldado: kind('soldado', 7, ['.#.', '###', '.#.', '#.#']),
  caza: kind('caza', 0, ['..##.......', '..###......', '...###.....', '#..####....', '##########.', '###########', '##########.', '#..####....', '...###.....', '..###......', '..##.......']),
  patrulla: kind('patrulla', 34, ['.######..', '#########', '##.#.####', '#########', '.######..'],
    ['.######..', '#########', '###.#.###', '#########', '.######..']),
  antiaereo: kind('antiaereo', 0, AA, ['#.......#.', '.#.....#.#', '..#...#.#.', ...AA.slice(3)], 41),
  rpg: kind('rpg', 7, ['.#..', '####', '.#..', '#.#.']),
  helicoptero: kind('helicoptero', 0,
    [...rotor3, '.....###.....', ...heliBody, '###########..', ...heliBody, '.....###.....', ...rotor3],
    ['.............', '.#.........#.', '..#.......#..', '...#.###.#...', ...heliBody, '#########....', ...heliBody, '...#.###.#...', '..#.......#..', '.#.........#.', '.............'],
    150),
  // a launcher is worth twice a truck
  lanzador: kind('lanzador', 22, ['##########....', '#.........####', '#.........#.##', '#.........####', '##########....'], null,
    2 * kind('camion', 22, TRUCK).valor),
});

// The rows of a picture facing a direction: right as drawn, left mirrored, down transposed, up transposed and
// read bottom to top.
export function orientar(filas, dir) {
  if (dir === 'der') return filas.slice();
  if (dir === 'izq') return filas.map((r) => [...r].reverse().join(''));
  const w = filas[0].length;
  const t = Array.from({ length: w }, (_, i) => filas.map((r) => r[i]).join(''));
  return dir === 'aba' ? t : t.reverse();
}

// --- zones and places

export const ZONAS = Object.freeze([
  { id: 'base', x: 60, y: 266 }, { id: 'puesto', x: 20, y: 20 }, { id: 'puente', x: 300, y: 126 },
  { id: 'oasis', x: 640, y: 20 }, { id: 'aerodromo', x: 660, y: 266 }, { id: 'cuartel', x: 930, y: 160 },
]);

export const HELIPUERTOS = Object.freeze({ base: [158, 292], aerodromo: [850, 340], cuartel: [1150, 290] });

export const EXPLANADAS = Object.freeze({
  puesto: { tramo: 'hc', distancia: 16, x: 238, y: 146 },
  puente: { tramo: 'qd', distancia: 134, x: 524, y: 240 },
  aerodromo: { tramo: 'rs', distancia: 37, x: 884, y: 337 },
  cuartel: { tramo: 'uw', distancia: 54, x: 1152, y: 170 },
});

// Routes walked by groups of soldiers: zone, where they start, how they end, points.
const ruta = (zona, inicio, fin, ...puntos) => Object.freeze({ zona, inicio, fin, puntos });
export const RUTAS = Object.freeze([
  ruta('puesto', 'puerta', 'quedarse', [154, 110], [190, 112], [204, 100]),
  ruta('puesto', 'aparcamiento', 'quedarse', [259, 156], [264, 146], [264, 132]),
  ruta('puesto', 'puerta', 'entrar', [60, 120], [100, 110], [132, 110]),
  ruta('puente', 'aparcamiento', 'quedarse', [534, 263], [540, 268], [545, 266]),
  ruta('puente', 'puerta', 'quedarse', [310, 268], [362, 270], [366, 244]),
  ruta('oasis', 'puerta', 'quedarse', [676, 52], [682, 52], [686, 30]),
  ruta('oasis', 'estatico', 'quedarse', [750, 104], [780, 118], [786, 126]),
  ruta('oasis', 'puerta', 'quedarse', [832, 100], [810, 110], [760, 110], [730, 108]),
  ruta('aerodromo', 'puerta', 'quedarse', [784, 290], [796, 300], [812, 312]),
  ruta('aerodromo', 'aparcamiento', 'quedarse', [905, 352], [902, 340], [900, 308]),
  ruta('aerodromo', 'puerta', 'subir', [736, 406], [760, 411], [796, 402]),
  ruta('cuartel', 'puerta', 'quedarse', [1004, 218], [1000, 202], [1028, 190]),
  ruta('cuartel', 'puerta', 'subir', [972, 266], [1000, 262], [1026, 248]),
  ruta('cuartel', 'aparcamiento', 'quedarse', [1172, 190], [1172, 200]),
  ruta('cuartel', 'puerta', 'quedarse', [1090, 300], [1070, 304]),
]);

// --- units at the start

const P = (x, y, dir = 'der', salida = null) => ({ x, y, dir, salida });
export const UNIDADES_INICIALES = Object.freeze({
  tienda: [P(120, 33), P(137, 33), P(154, 33), P(210, 82), P(230, 92), P(490, 213), P(316, 244), P(334, 250), P(244, 394),
    P(262, 394), P(650, 30), P(668, 36), P(826, 82), P(844, 88), P(722, 396), P(946, 278), P(964, 284)],
  camion: [P(118, 80, 'arr'), P(214, 104), P(486, 136, 'aba'), P(504, 136, 'aba'), P(522, 136, 'aba'), P(156, 394, 'arr'),
    P(166, 394, 'arr'), P(176, 394, 'arr'), P(740, 30), P(866, 80, 'aba'), P(742, 96), P(800, 396, 'der', { tramo: 'qr', distancia: 295 }),
    P(1030, 242, 'izq', { tramo: 'su', distancia: 165 })],
  tanque: [P(155, 78, 'aba'), P(330, 150), P(395, 255, 'izq'), P(68, 394, 'arr'), P(84, 394, 'arr'), P(100, 394, 'arr'), P(850, 394),
    P(944, 170, 'aba'), P(958, 170, 'aba'), P(972, 170, 'aba')],
  soldado: [[128, 88], [133, 92], [50, 90], [56, 94], [160, 152], [72, 152], [446, 186], [446, 211], [532, 214], [352, 246], [339, 212],
    [282, 400], [286, 406], [200, 300], [112, 322], [690, 40], [695, 46], [740, 135], [868, 132], [680, 134], [686, 139], [700, 400],
    [706, 405], [800, 324], [816, 350], [890, 400], [984, 280], [1066, 284]].map(([x, y]) => P(x, y)),
  antiaereo: [[355, 132], [522, 184], [776, 86], [826, 130], [890, 322], [670, 398], [760, 398], [1040, 170], [1162, 222], [1112, 282]]
    .map(([x, y]) => P(x, y)),
  deposito: [[240, 281], [254, 281], [268, 281], [247, 294], [261, 294], [842, 272], [854, 284], [882, 270], [894, 284], [1030, 280], [1044, 290]]
    .map(([x, y]) => P(x, y)),
  caza: [P(78, 321, 'aba'), P(92, 321, 'aba'), P(668, 290, 'aba'), P(684, 290, 'aba'), P(700, 290, 'aba'), P(760, 290, 'aba')],
  rpg: [P(1060, 188), P(1120, 178), P(990, 292)],
});

// The still units of a new game, each with its oriented picture and box.
export function unidadesIniciales() {
  const list = [];
  for (const [tipo, places] of Object.entries(UNIDADES_INICIALES)) {
    for (const p of places) {
      const k = TIPOS[tipo];
      const filas = orientar(k.filas, p.dir);
      list.push({
        tipo, dir: p.dir, x: p.x, y: p.y, w: filas[0].length, h: filas.length, velocidad: 0, dispara: k.dispara,
        salida: p.salida ? { ...p.salida } : null,
      });
    }
  }
  return list;
}

// --- the world bitmap

class Bitmap {
  constructor() {
    this.px = new Uint8Array(MUNDO_W * MUNDO_H);
  }

  set(x, y, v = 1) {
    x = Math.round(x);
    y = Math.round(y);
    if (x < 0 || y < 0 || x >= MUNDO_W || y >= MUNDO_H) return;
    this.px[y * MUNDO_W + x] = v;
  }

  get(x, y) {
    x = Math.round(x);
    y = Math.round(y);
    if (x < 0 || y < 0 || x >= MUNDO_W || y >= MUNDO_H) return 0;
    return this.px[y * MUNDO_W + x];
  }

  linea(x0, y0, x1, y1, v = 1) {
    const n = Math.max(Math.abs(x1 - x0), Math.abs(y1 - y0), 1);
    for (let i = 0; i <= n; i++) this.set(x0 + ((x1 - x0) * i) / n, y0 + ((y1 - y0) * i) / n, v);
  }

  circulo(cx, cy, r, v = 1) {
    const n = Math.max(12, Math.round(8 * r));
    for (let i = 0; i < n; i++) {
      const a = (2 * Math.PI * i) / n;
      this.set(cx + r * Math.cos(a), cy + r * Math.sin(a), v);
    }
  }

  marco(x, y, w, h, v = 1) {
    this.linea(x, y, x + w - 1, y, v);
    this.linea(x, y + h - 1, x + w - 1, y + h - 1, v);
    this.linea(x, y, x, y + h - 1, v);
    this.linea(x + w - 1, y, x + w - 1, y + h - 1, v);
  }

  caja(x, y, w, h, v = 0) {
    for (let yy = y; yy < y + h; yy++) for (let xx = x; xx < x + w; xx++) this.set(xx, yy, v);
  }
}

// Decorative terrain: the first rows of each list are the map's own; the rest fill the open ground.
const COLINAS = [
  [232, 42, 22, 11, 1], [290, 70, 18, 12, 2], [470, 60, 30, 16, 3], [40, 60, 14, 9, 4], [330, 30, 16, 9, 5], [600, 140, 22, 12, 6],
  [700, 200, 18, 10, 7], [980, 60, 30, 16, 8], [1100, 90, 20, 11, 9], [1060, 380, 26, 14, 10], [1160, 390, 16, 10, 11],
  [560, 420, 18, 8, 12], [930, 420, 20, 9, 13],
];
const DUNAS = [
  [24, 40, 30, 5], [50, 56, 26, 4], [20, 240, 28, 5], [300, 100, 24, 4], [250, 170, 20, 3], [330, 360, 30, 5], [380, 410, 26, 4],
  [440, 290, 22, 4], [540, 20, 30, 5], [580, 60, 26, 4], [560, 110, 24, 4], [640, 150, 28, 5], [700, 170, 22, 3], [800, 170, 26, 4],
  [880, 30, 30, 5], [920, 100, 24, 4], [1000, 120, 28, 4], [1080, 30, 26, 5], [1150, 40, 24, 4], [1160, 110, 22, 3],
  [1000, 340, 30, 5], [1090, 340, 24, 4], [1180, 250, 16, 3], [960, 400, 26, 4], [640, 240, 22, 4], [700, 240, 20, 3],
  [420, 330, 24, 4], [330, 300, 22, 3], [20, 430, 28, 4], [620, 430, 26, 4], [800, 430, 24, 3],
];
const PIEDRAS = [
  [96, 152, 1], [104, 158, 0], [30, 170, 1], [300, 180, 0], [340, 100, 1], [560, 150, 0], [600, 230, 1], [650, 190, 0],
  [720, 60, 1], [900, 130, 0], [960, 130, 1], [1010, 30, 0], [1180, 60, 1], [1100, 260, 0], [1180, 330, 1], [1020, 420, 0],
  [880, 420, 1], [470, 420, 0], [360, 390, 1], [310, 40, 0], [30, 260, 1], [40, 320, 0],
];
const PALMAS = [
  [402, 160], [410, 172], [384, 80], [392, 94], [440, 236], [470, 244], [540, 250], [556, 296], [590, 340], [600, 356],
  [650, 80], [656, 104], [700, 76], [708, 100], [836, 56], [866, 52], [870, 36], [828, 36], [360, 40], [372, 24],
  [420, 130], [436, 210], [500, 246], [574, 318], [598, 396], [612, 410], [686, 110], [664, 66], [712, 88], [842, 60],
  [376, 60], [404, 118],
];

function wobble(a, seed, k1, k2) {
  return 1 + k1 * Math.sin(3 * a + seed) + k2 * Math.sin(5 * a + 2 * seed);
}

function colina(m, cx, cy, rx, ry, seed) {
  const n = Math.round(Math.PI * (rx + ry) * 3);
  let run = 0;
  let prev = null;
  for (let i = 0; i < n; i++) {
    const a = (2 * Math.PI * i) / n;
    const f = wobble(a, seed, 0.13, 0.07);
    const x = cx + rx * f * Math.cos(a);
    const y = cy + ry * f * Math.sin(a);
    m.set(x, y);
    if (prev) run += Math.hypot(x - prev[0], y - prev[1]);
    prev = [x, y];
    if (run >= 3) {
      run -= 3;
      let nx = Math.cos(a) / rx;
      let ny = Math.sin(a) / ry;
      const l = Math.hypot(nx, ny) || 1;
      nx /= l;
      ny /= l;
      const len = nx + ny > 0.2 ? 4 : nx + ny > -0.6 ? 2 : 1;
      m.linea(x + nx, y + ny, x + nx * len, y + ny * len);
    }
  }
  const half = Math.round(n / 2);
  for (let i = 0; i < half; i++) {
    if (i % 6 >= 3) continue;
    const a = (2 * Math.PI * i) / half;
    const f = wobble(a, seed, 0.13, 0.07);
    m.set(cx + (rx / 2) * f * Math.cos(a), cy + (ry / 2) * f * Math.sin(a));
  }
}

function duna(m, x, y, L, H) {
  for (let i = 0; i <= L; i++) {
    const s = Math.sin((Math.PI * i) / L);
    const py = y - H * s + 2 * Math.sin((2 * Math.PI * i) / L);
    m.set(x + i, py);
    if (i % 3 === 0 && i >= 0.12 * L && i <= 0.88 * L) {
      const len = Math.round(1 + 0.6 * H * s);
      for (let k = 0; k < len; k++) m.set(x + i, py + 2 + k);
    }
  }
}

function piedra(m, x, y, grande) {
  const [w, h] = grande ? [6, 4] : [4, 3];
  m.linea(x + 1, y, x + w - 2, y);
  m.linea(x + 1, y + h - 1, x + w - 2, y + h - 1);
  m.linea(x, y + 1, x, y + h - 2);
  m.linea(x + w - 1, y + 1, x + w - 1, y + h - 2);
  if (grande) m.set(x + 3, y + 1);
}

function charco(agua, cx, cy, rx, ry, seed) {
  for (let y = Math.floor(cy - ry * 1.3); y <= cy + ry * 1.3; y++) {
    for (let x = Math.floor(cx - rx * 1.3); x <= cx + rx * 1.3; x++) {
      const dx = (x - cx) / rx;
      const dy = (y - cy) / ry;
      const a = Math.atan2(dy, dx);
      if (Math.hypot(dx, dy) <= wobble(a, seed, 0.12, 0.06)) agua.set(x, y);
    }
  }
}

const RIO = [[352, 0], [372, 50], [396, 110], [420, 200], [428, 236], [458, 258], [512, 264], [560, 280], [594, 312], [610, 370], [618, 480]];

function rio(agua) {
  const stamp = (cx, cy) => {
    for (let dy = -10; dy <= 10; dy++) {
      for (let dx = -10; dx <= 10; dx++) if (dx * dx + dy * dy <= 9.5 * 9.5) agua.set(cx + dx, cy + dy);
    }
  };
  for (let i = 0; i < RIO.length - 1; i++) {
    const p0 = RIO[Math.max(0, i - 1)];
    const p1 = RIO[i];
    const p2 = RIO[i + 1];
    const p3 = RIO[Math.min(RIO.length - 1, i + 2)];
    const n = 3 * Math.ceil(Math.hypot(p2[0] - p1[0], p2[1] - p1[1]));
    for (let k = 0; k <= n; k++) {
      const t = k / n;
      const t2 = t * t;
      const t3 = t2 * t;
      const c = (a, b, cc, d) => 0.5 * (2 * b + (-a + cc) * t + (2 * a - 5 * b + 4 * cc - d) * t2 + (-a + 3 * b - 3 * cc + d) * t3);
      stamp(c(p0[0], p1[0], p2[0], p3[0]), c(p0[1], p1[1], p2[1], p3[1]));
    }
  }
}

function valla(m, x, y, w, h, gateCentre, gateHalf) {
  for (let xx = x; xx < x + w; xx++) {
    if (Math.abs(xx - gateCentre) > gateHalf) m.set(xx, y);
    m.set(xx, y + h - 1);
  }
  m.linea(x, y, x, y + h - 1);
  m.linea(x + w - 1, y, x + w - 1, y + h - 1);
  for (let xx = x; xx < x + w; xx += 5) {
    if (Math.abs(xx - gateCentre) > gateHalf) m.set(xx, y - 1);
    m.set(xx, y + h);
  }
  for (let yy = y; yy < y + h; yy += 5) {
    m.set(x - 1, yy);
    m.set(x + w, yy);
  }
}

function poste(m, x, y) {
  m.caja(x, y, 5, 5, 1);
  m.set(x + 2, y + 2, 0);
}

function recinto(m, x, y, w, h, gateCentre, gateHalf) {
  for (const k of [0, 2]) {
    const x0 = x + k;
    const y0 = y + k;
    const w0 = w - 2 * k;
    const h0 = h - 2 * k;
    m.linea(x0, y0, x0 + w0 - 1, y0);
    m.linea(x0, y0, x0, y0 + h0 - 1);
    m.linea(x0 + w0 - 1, y0, x0 + w0 - 1, y0 + h0 - 1);
    for (let xx = x0; xx < x0 + w0; xx++) if (Math.abs(xx - gateCentre) > gateHalf) m.set(xx, y0 + h0 - 1);
  }
  for (const [px, py] of [[x + 4, y + 4], [x + w - 9, y + 4], [x + 4, y + h - 9], [x + w - 9, y + h - 9]]) poste(m, px, py);
  poste(m, gateCentre - gateHalf - 3 - 5, y + h - 5);
  poste(m, gateCentre + gateHalf + 4, y + h - 5);
}

const ANGULO = { der: 0, aba: Math.PI / 2, izq: Math.PI, arr: -Math.PI / 2 };

function emplazamiento(m, x, y, dir) {
  const back = ANGULO[dir] + Math.PI;
  for (const r of [4, 5]) {
    const n = Math.round(8 * r);
    for (let i = 0; i <= n; i++) {
      const a = back - 0.62 * Math.PI + (1.24 * Math.PI * i) / n;
      m.set(x + r * Math.cos(a), y + r * Math.sin(a));
    }
  }
}

function pista(m, x, y, w, h) {
  m.caja(x, y, w, h, 0);
  m.marco(x, y, w, h);
  const cy = y + Math.floor(h / 2);
  for (let xx = x + 14; xx < x + w - 14; xx++) if ((xx - x - 14) % 10 < 5) m.set(xx, cy);
  for (let k = 0; k < 4; k++) {
    const yy = y + 3 + 3 * k;
    if (yy >= y + h - 1) break;
    m.linea(x + 3, yy, x + 9, yy);
    m.linea(x + w - 10, yy, x + w - 4, yy);
  }
}

function hangar(m, x, y, w, h) {
  m.caja(x - 1, y - 1, w + 2, h + 2, 0);
  m.marco(x, y, w, h);
  for (let yy = y + 2; yy < y + h - 1; yy += 2) m.linea(x + 1, yy, x + w - 2, yy);
}

function helipuerto(m, cx, cy) {
  m.caja(cx - 8, cy - 8, 17, 17, 0);
  m.circulo(cx, cy, 8);
  m.linea(cx - 3, cy - 4, cx - 3, cy + 4);
  m.linea(cx + 3, cy - 4, cx + 3, cy + 4);
  m.linea(cx - 3, cy, cx + 3, cy);
}

// The area of a segment: 9 px wide, 4 px beyond both ends.
function areaTramo(t) {
  const x0 = Math.min(t.ax, t.bx) - ROAD_HALF;
  const x1 = Math.max(t.ax, t.bx) + ROAD_HALF;
  const y0 = Math.min(t.ay, t.by) - ROAD_HALF;
  const y1 = Math.max(t.ay, t.by) + ROAD_HALF;
  return { x0, y0, x1, y1 };
}
const dentroArea = (a, x, y, m = 0) => x >= a.x0 - m && x <= a.x1 + m && y >= a.y0 - m && y <= a.y1 + m;

function carreteras(m, agua) {
  const all = [...TRAMOS, { ...CALLEJON, id: 'callejon' }];
  const areas = all.map(areaTramo);
  areas.forEach((a) => m.caja(a.x0, a.y0, a.x1 - a.x0 + 1, a.y1 - a.y0 + 1, 0));
  const otherArea = (i, x, y, margin = 0) => areas.some((a, j) => j !== i && dentroArea(a, x, y, margin));
  all.forEach((t, i) => {
    const a = areas[i];
    const across = t.ay === t.by;
    const len = across ? a.x1 - a.x0 : a.y1 - a.y0;
    for (let k = 0; k <= len; k++) {
      for (const side of [-1, 1]) {
        const [ex, ey] = across ? [a.x0 + k, (side < 0 ? a.y0 : a.y1)] : [(side < 0 ? a.x0 : a.x1), a.y0 + k];
        if (!otherArea(i, ex, ey)) m.set(ex, ey);
        // a parapet where water lies within 3 px of the centre line
        const [cx, cy] = across ? [a.x0 + k, t.ay] : [t.ax, a.y0 + k];
        let wet = false;
        for (let d = -3; d <= 3 && !wet; d++) wet = across ? agua.get(cx, cy + d) : agua.get(cx + d, cy);
        if (wet) {
          const [px, py] = across ? [ex, ey + 2 * side] : [ex + 2 * side, ey];
          m.set(px, py);
          if (k % 4 === 0) m.set(across ? px : px + side, across ? py + side : py);
        }
      }
    }
    if (t.id === 'callejon') return;
    for (let d = 0; d < t.largo; d++) {
      if (d % 8 >= 4) continue;
      const [x, y] = puntoTramo(t, d);
      if (!otherArea(i, x, y, 2)) m.set(x, y);
    }
  });
}

function explanada(m, e) {
  const t = tramo(e.tramo);
  m.caja(e.x, e.y, 20, 20, 0);
  m.marco(e.x, e.y, 20, 20);
  const cy = e.y + 10;
  const x0 = t.ax + ROAD_HALF + 1;
  m.caja(x0, cy - 3, e.x - x0 + 1, 7, 0);
  m.linea(x0, cy - 4, e.x, cy - 4);
  m.linea(x0, cy + 4, e.x, cy + 4);
}

// Builds the map: terrain, water, roads and structures, then clears the boxes of the units on it.
export function construirMundo(unidades = unidadesIniciales()) {
  const m = new Bitmap();
  const agua = new Bitmap();
  for (const c of COLINAS) colina(m, ...c);
  for (const d of DUNAS) duna(m, ...d);
  for (const [x, y, g] of PIEDRAS) piedra(m, x, y, g === 1);
  charco(agua, 678, 92, 24, 12, 1);
  charco(agua, 850, 42, 14, 7, 2);
  rio(agua);
  for (let y = 0; y < MUNDO_H; y++) {
    for (let x = 0; x < MUNDO_W; x++) {
      if (!agua.get(x, y)) continue;
      m.set(x, y, 0);
      if (!agua.get(x - 1, y) || !agua.get(x + 1, y) || !agua.get(x, y - 1) || !agua.get(x, y + 1)) m.set(x, y, 1);
    }
  }
  for (let y = 2; y < MUNDO_H; y += 5) {
    const start = Math.floor(y / 5) % 2 === 1 ? 6 : 0;
    for (let x = start; x < MUNDO_W; x += 12) {
      let ok = true;
      for (let yy = y - 2; yy <= y + 2 && ok; yy++) {
        for (let xx = x - 2; xx <= x + 5 && ok; xx++) ok = agua.get(xx, yy) === 1 && m.get(xx, yy) === 0 && xx >= 0 && yy >= 0;
      }
      if (!ok) continue;
      for (const [dx, dy] of [[0, 0], [1, -1], [2, -1], [3, 0]]) m.set(x + dx, y + dy);
    }
  }
  for (const [x, y] of PALMAS) {
    let wet = false;
    for (let dy = -5; dy <= 5 && !wet; dy++) for (let dx = -5; dx <= 5 && !wet; dx++) wet = agua.get(x + dx, y + dy) === 1;
    if (wet) continue;
    for (const [dx, dy] of [[0, -2], [-2, -1], [2, -1], [-1, 1], [1, 1], [0, 0], [-2, 2], [2, 2], [0, -1]]) m.set(x + dx, y + dy);
  }
  valla(m, 66, 276, 238, 137, 184, 7);
  carreteras(m, agua);
  recinto(m, 112, 26, 66, 80, 144, 6);
  emplazamiento(m, 128, 116, 'aba');
  emplazamiento(m, 162, 116, 'aba');
  emplazamiento(m, 74, 102, 'der');
  poste(m, 452, 188);
  poste(m, 452, 212);
  emplazamiento(m, 340, 214, 'der');
  valla(m, 480, 130, 60, 26, 512, 40);
  poste(m, 175, 276);
  poste(m, 193, 276);
  pista(m, 72, 334, 226, 16);
  hangar(m, 74, 288, 24, 14);
  hangar(m, 104, 288, 24, 14);
  helipuerto(m, 158, 292);
  emplazamiento(m, 212, 296, 'aba');
  m.circulo(700, 26, 3);
  m.set(700, 26);
  emplazamiento(m, 790, 132, 'aba');
  valla(m, 662, 268, 200, 104, 800, 0);
  hangar(m, 668, 274, 24, 13);
  hangar(m, 698, 274, 24, 13);
  hangar(m, 756, 274, 24, 13);
  pista(m, 666, 332, 160, 16);
  helipuerto(m, 850, 340);
  recinto(m, 936, 164, 148, 60, 1004, 6);
  emplazamiento(m, 1061, 190, 'izq');
  emplazamiento(m, 1121, 180, 'izq');
  emplazamiento(m, 991, 294, 'izq');
  valla(m, 940, 270, 64, 32, 972, 4);
  helipuerto(m, 1150, 290);
  for (const e of Object.values(EXPLANADAS)) explanada(m, e);
  for (const u of unidades) m.caja(Math.round(u.x) - 1, Math.round(u.y) - 1, u.w + 2, u.h + 2, 0);
  return { px: m.px, agua: agua.px };
}

// The map lives as long as the page; it is built again only when the number of units at the start changes.
let cached = null;
export function mundo() {
  const unidades = unidadesIniciales();
  if (!cached || cached.n !== unidades.length) cached = { n: unidades.length, ...construirMundo(unidades) };
  return cached;
}

// --- wrecks

// The final avalanche of a 32-bit hash.
export function avalancha(v) {
  v >>>= 0;
  v ^= v >>> 15;
  v = Math.imul(v, 0x85ebca77) >>> 0;
  v ^= v >>> 13;
  v = Math.imul(v, 0xc2b2ae3d) >>> 0;
  v ^= v >>> 16;
  return v >>> 0;
}

// A wreck sprite: side s = n + 6 cells, each 1 (lit), 0 (dark) or -1 (untouched), seeded by x × 31 + y.
export function restos(tipo, w, h, x, y) {
  const n = tipo === 'deposito' ? 15 : Math.min(13, Math.max(7, Math.max(w, h)));
  const s = n + 6;
  const seed = (Math.round(x) * 31 + Math.round(y)) >>> 0;
  const radios = Array.from({ length: 8 }, (_, i) => (n / 2) * (0.72 + (0.28 * (avalancha(seed * 8 + i) % 100)) / 100));
  const c = (s - 1) / 2;
  const cells = new Int8Array(s * s).fill(-1);
  for (let row = 0; row < s; row++) {
    for (let col = 0; col < s; col++) {
      const dx = col - c;
      const dy = row - c;
      const a = Math.atan2(dy, dx);
      const pos = ((a + Math.PI) / (2 * Math.PI)) * 8;
      const i = Math.min(7, Math.floor(pos));
      const f = pos - i;
      const radius = radios[i] * (1 - f) + radios[(i + 1) % 8] * f;
      const d = Math.hypot(dx, dy);
      if (d > radius + 1) continue;
      let v = 0;
      if (d < radius - 1) v = (col + row) % 2 === 0 ? 1 : 0;
      else if (d <= radius) v = avalancha(seed + 7 * col + 13 * row) % 3 === 0 ? 0 : 1;
      cells[row * s + col] = v;
    }
  }
  const debris = 3 + (seed & 1);
  for (let i = 0; i < debris; i++) {
    const a = ((avalancha(seed + 101 * i) % 360) * Math.PI) / 180;
    const dist = n / 2 + 2 + (avalancha(seed + 7 * i) % 2);
    const col = Math.round(c + dist * Math.cos(a));
    const row = Math.round(c + dist * Math.sin(a));
    if (col < 0 || row < 0 || col >= s || row >= s) continue;
    if (cells[row * s + col] === -1) cells[row * s + col] = 1;
  }
  for (const across of [true, false]) {
    for (let a = 0; a < s; a++) {
      let run = 0;
      for (let b = 0; b < s; b++) {
        const idx = across ? a * s + b : b * s + a;
        if (cells[idx] === 1) {
          run += 1;
          if (run === 5) {
            cells[idx] = 0;
            run = 0;
          }
        } else run = 0;
      }
    }
  }
  return { lado: s, celdas: cells };
}
