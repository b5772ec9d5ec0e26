// Whack-a-mole on the 3 × 3 block of keys: thirty seconds, a miss takes a point off.
import { drawLine, drawSparkle, drawValue, fillEllipse, fillRect, setPx } from './kit.js';
import { botFrom, pressScreen, reactionDelay } from './bots.js';
import { cuenta } from './texts.js';

export const TOPOS_MS = 30000;
const FIRST_MOLE_MS = 600;
const RISE_MS = 110;
const MARK_MS = 220;

export const moleLife = (hits) => Math.max(420, 1100 - 28 * hits);

function groundDots(s) {
  for (let x = 1; x < 72; x += 3) if (x < 14 || x > 58) setPx(s, x, 31);
  for (let x = 3; x < 70; x += 4) setPx(s, x, 37);
  for (let x = 5; x < 68; x += 6) setPx(s, x, 39);
}

function holeOutline(s, r0, r1) {
  for (let r = r0; r <= r1; r++) {
    for (let c = -20; c <= 20; c++) {
      const outer = (c * c) / 420 + (r * r) / 18 <= 1;
      const inner = (c * c) / 289 + (r * r) / 6.5 <= 1;
      if (outer && !inner) setPx(s, 36 + c, 30 + r);
    }
  }
}

function drawMole(s, y, hit) {
  fillEllipse(s, 32, y, 11, 9);
  fillRect(s, 21, y, 23, 20);
  for (let col = 42; col <= 53; col++) {
    const k = (col - 42) / 11;
    const half = Math.round(5 - 3.2 * k);
    const centre = Math.round(y + 1 + 2 * k);
    for (let yy = centre - half; yy <= centre + half; yy++) setPx(s, col, yy);
  }
  fillEllipse(s, 54, y + 3, 2, 2);
  if (hit) {
    drawLine(s, 36, y - 5, 39, y - 2, 0);
    drawLine(s, 36, y - 2, 39, y - 5, 0);
  } else {
    fillRect(s, 37, y - 4, 2, 2, 0);
  }
  drawLine(s, 49, y, 56, y - 5);
  drawLine(s, 50, y + 1, 59, y - 2);
  fillRect(s, 16, 30, 41, 5, 0);
  fillRect(s, 0, 30, 72, 10, 0);
  groundDots(s);
  if (y <= 18) {
    fillEllipse(s, 46, 28, 5, 3);
    for (const k of [-3, -1, 1]) drawLine(s, 50, 28 + k, 54, 26 + k);
    fillEllipse(s, 22, 29, 4, 2);
  }
}

function bigX(s, x0, y0, x1, y1) {
  for (let i = 0; i < 3; i++) {
    drawLine(s, x0 + i, y0, x1 + i, y1);
    drawLine(s, x1 + i, y0, x0 + i, y1);
  }
}

class Topos {
  constructor(aleatorio) {
    this.aleatorio = aleatorio;
    this.reloj = 0;
    this.aciertos = 0;
    this.fallos = 0;
    this.fase = 'jugando';
    this.topo = null;
    this.previo = null;
    this.proximo = FIRST_MOLE_MS;
    this.marcaAcierto = null;
    this.marcaFallo = null;
  }

  get puntos() {
    return Math.max(0, this.aciertos - this.fallos);
  }

  get terminado() {
    return this.fase === 'final';
  }

  get estado() {
    const left = Math.max(0, Math.ceil((TOPOS_MS - this.reloj) / 1000));
    return `${cuenta(this.puntos, 'punto', 'puntos')} · ${left} s`;
  }

  get paraBot() {
    return { jugando: this.fase === 'jugando', topo: this.topo ? { pantalla: this.topo.pantalla, desde: this.topo.desde } : null };
  }

  escapar() {
    this.previo = this.topo.pantalla;
    this.topo = null;
    this.proximo = this.reloj + 140 + this.aleatorio(330);
  }

  tick(dt) {
    this.reloj += dt;
    if (this.fase !== 'jugando') return;
    if (this.reloj >= TOPOS_MS) {
      this.fase = 'final';
      this.topo = null;
      return;
    }
    if (this.topo && this.reloj - this.topo.desde >= this.topo.vida) this.escapar();
    if (!this.topo && this.reloj >= this.proximo) {
      let pantalla = 1 + this.aleatorio(this.previo ? 8 : 9);
      if (this.previo && pantalla >= this.previo) pantalla += 1;
      this.topo = { pantalla, desde: this.reloj, vida: moleLife(this.aciertos) };
    }
    if (this.marcaAcierto && this.reloj >= this.marcaAcierto.hasta) this.marcaAcierto = null;
    if (this.marcaFallo && this.reloj >= this.marcaFallo.hasta) this.marcaFallo = null;
  }

  tecla(r) {
    if (!r.pulsada || !r.pantalla || r.pantalla > 9 || this.fase !== 'jugando') return;
    if (this.topo && r.pantalla === this.topo.pantalla) {
      this.aciertos += 1;
      this.marcaAcierto = { pantalla: r.pantalla, hasta: this.reloj + MARK_MS };
      this.escapar();
    } else {
      this.fallos += 1;
      this.marcaFallo = { pantalla: r.pantalla, hasta: this.reloj + MARK_MS };
    }
  }

  dibujar(screens) {
    for (let n = 1; n <= 9; n++) {
      const s = screens[n - 1];
      groundDots(s);
      holeOutline(s, -4, 0);
      const hit = this.marcaAcierto?.pantalla === n;
      if (hit) drawMole(s, 15, true);
      else if (this.topo?.pantalla === n) {
        const age = this.reloj - this.topo.desde;
        drawMole(s, 42 - Math.round(27 * Math.min(1, age / RISE_MS)), false);
      }
      holeOutline(s, 1, 4);
      if (hit) {
        drawSparkle(s, 8, 8, 5);
        drawSparkle(s, 63, 7, 4);
        drawSparkle(s, 60, 21, 3);
        drawSparkle(s, 11, 22, 3);
      }
      if (this.marcaFallo?.pantalla === n) bigX(s, 25, 3, 45, 23);
    }
    drawValue(screens[9], this.puntos);
    if (this.fase === 'jugando') fillRect(screens[9], 4, 37, Math.round((64 * Math.max(0, TOPOS_MS - this.reloj)) / TOPOS_MS), 2);
    else drawValue(screens[4], 'FIN');
  }
}

function toposBot(game, aleatorio) {
  let seen = null;
  return botFrom((clock) => {
    const v = game.paraBot;
    if (!v.jugando || !v.topo) return;
    const id = `${v.topo.pantalla}@${v.topo.desde}`;
    if (id === seen) return;
    seen = id;
    let pantalla = v.topo.pantalla;
    if (aleatorio(100) < 8) pantalla = 1 + ((pantalla - 1 + 1 + aleatorio(8)) % 9);
    pressScreen(clock, pantalla, reactionDelay(aleatorio));
  });
}

export const topos = Object.freeze({
  id: 'topos',
  nombre: 'Topos',
  descripcion: 'Pulsa la tecla donde asoma el topo antes de que se esconda. Treinta segundos; fallar resta.',
  icono: '#TOPOS',
  unidad: 'aciertos',
  mejorSiMenor: false,
  crear: (o = {}) => new Topos(o.aleatorio),
  bot: toposBot,
});
