// Tune a radio: the wheel (or a knob) moves a needle across a dial on screens 1-3; hold it inside the station's
// zone until the bar empties. Five stations, each narrower; the time taken is the score.
import { GameCanvas, drawChevron, drawValue, fillRect } from './kit.js';
import { botFrom, reactionDelay } from './bots.js';

export const STATIONS = 5;
const HOLD_MS = 600;
const DIAL_W = 216;
const REDRAWS = 32;

export const zoneWidth = (found) => 30 - 4 * found;

// The frequency text for a needle position: whole part, ".", first decimal (both truncated).
export function frequencyText(needle) {
  const f = 88 + (20 * needle) / DIAL_W;
  const tenths = Math.floor(f * 10 + 1e-9);
  return `${Math.floor(tenths / 10)}.${tenths % 10}`;
}

class Sintoniza {
  constructor(aleatorio) {
    this.aleatorio = aleatorio;
    this.lienzo = null;
    this.reloj = 0;
    this.aguja = DIAL_W / 2;
    this.zona = 0;
    this.ancho = zoneWidth(0);
    this.encontradas = 0;
    this.inicio = null;
    this.mantenido = 0;
    this.fase = 'jugando';
    this.total = 0;
  }

  get puntos() {
    return Math.round(this.total);
  }

  get terminado() {
    return this.fase === 'final';
  }

  get estado() {
    return `Emisora ${Math.min(this.encontradas + 1, STATIONS)} de ${STATIONS}`;
  }

  get paraBot() {
    if (!this.lienzo) return null;
    return { jugando: this.fase === 'jugando', numero: this.encontradas, cursor: this.aguja, zona: this.zona, ancho: this.ancho };
  }

  // Zone starts lie in 14 .. 14 + span − 1; a start is taken again while the needle would lie within the zone
  // widened by 4 px. After REDRAWS refused starts, one draw among the starts that leave the needle outside ends
  // it, so a random source that keeps answering the same value cannot hold the game.
  colocar() {
    this.ancho = zoneWidth(this.encontradas);
    const span = DIAL_W - this.ancho - 28;
    const covers = (start) => this.aguja >= start - 4 && this.aguja <= start + this.ancho + 4;
    this.zona = 14 + this.aleatorio(span);
    for (let n = 0; covers(this.zona); n++) {
      if (n >= REDRAWS) {
        const free = [];
        for (let start = 14; start < 14 + span; start++) if (!covers(start)) free.push(start);
        this.zona = free[this.aleatorio(free.length)];
        break;
      }
      this.zona = 14 + this.aleatorio(span);
    }
    this.mantenido = 0;
  }

  dentro() {
    return this.aguja >= this.zona && this.aguja <= this.zona + this.ancho;
  }

  mover(px) {
    if (!px || this.fase !== 'jugando' || !this.lienzo) return;
    if (this.inicio === null) this.inicio = this.reloj;
    this.aguja = Math.min(DIAL_W - 1, Math.max(0, this.aguja + px));
  }

  rueda(r) {
    this.mover(-r.delta / 22);
  }

  mando(r) {
    this.mover((-12 * r.delta) / 22);
  }

  tick(dt) {
    this.reloj += dt;
    if (this.inicio === null || this.fase !== 'jugando') return;
    if (!this.dentro()) {
      this.mantenido = 0;
      return;
    }
    this.mantenido = Math.min(HOLD_MS, this.mantenido + dt);
    if (this.mantenido < HOLD_MS) return;
    this.encontradas += 1;
    if (this.encontradas >= STATIONS) {
      this.total = this.reloj - this.inicio;
      this.fase = 'final';
    } else {
      this.colocar();
    }
  }

  dibujar(screens) {
    if (!this.lienzo) {
      this.lienzo = new GameCanvas(screens, [[1, 2, 3]], 0, 0);
      this.aguja = DIAL_W / 2;
      this.colocar();
    }
    const c = this.lienzo.lienzo === screens ? this.lienzo : (this.lienzo = new GameCanvas(screens, [[1, 2, 3]], 0, 0));
    if (this.fase === 'final') {
      drawValue(screens[0], 'FIN');
      drawValue(screens[1], (this.total / 1000).toFixed(1));
      drawValue(screens[2], 's');
      drawValue(screens[9], `${STATIONS}/${STATIONS}`);
      return;
    }
    const inside = this.dentro();
    c.rect(0, 19, DIAL_W, 2);
    for (let k = 0, x = 3; x < DIAL_W; k++, x += 9) {
      if (k % 4 === 0) c.rect(x, 13, 1, 14);
      else c.rect(x, 16, 1, 8);
    }
    c.rect(this.zona, 8, this.ancho, 24);
    if (inside) c.rect(this.zona + 3, 11, this.ancho - 6, 18, 0);
    const nx = Math.round(this.aguja);
    c.rect(nx - 1, 5, 3, 30);
    for (let i = 0; i < 4; i++) {
      const w = 2 * i + 1;
      c.rect(nx - i, 4 - i, w, 1);
      c.rect(nx - i, 36 + i, w, 1);
    }
    const bar = screens[4];
    fillRect(bar, 0, 8, 72, 24);
    const gone = Math.round((36 * this.mantenido) / HOLD_MS);
    fillRect(bar, 36 - gone, 8, 2 * gone, 24, 0);
    fillRect(bar, 35, 5, 3, 30);
    if (!inside) {
      if (this.aguja < this.zona) {
        for (const x of [36 - 9, 36 + 9]) drawChevron(screens[5], x, 20, 13, 1, 5);
      } else {
        for (const x of [36 + 9, 36 - 9]) drawChevron(screens[3], x, 20, 13, -1, 5);
      }
    }
    if (this.inicio === null && this.encontradas === 0) {
      drawValue(screens[6], 'GIRA');
      drawValue(screens[7], 'LA');
      drawValue(screens[8], 'RUEDA');
    } else {
      const [whole, tenth] = frequencyText(this.aguja).split('.');
      drawValue(screens[6], whole);
      drawValue(screens[7], '.');
      drawValue(screens[8], tenth);
    }
    drawValue(screens[9], `${Math.min(this.encontradas + 1, STATIONS)}/${STATIONS}`);
  }
}

function sintonizaBot(game, aleatorio) {
  let station = -1;
  let readyAt = 0;
  let lastAct = -Infinity;
  return botFrom((clock) => {
    const v = game.paraBot;
    if (!v || !v.jugando) return;
    if (v.numero !== station) {
      station = v.numero;
      readyAt = clock.ahora + reactionDelay(aleatorio);
    }
    if (clock.ahora < readyAt || clock.ahora - lastAct < 30) return;
    const s = v.zona + v.ancho / 2 - v.cursor;
    if (Math.abs(s) < 1.5) return;
    lastAct = clock.ahora;
    const delta = Math.round(-Math.sign(s) * (Math.max(12, Math.min(110, Math.abs(s) * 22 * 0.35)) + aleatorio(11) - 5));
    clock.en(0, { tipo: 'rueda', delta, angulo: 0 });
  });
}

export const sintoniza = Object.freeze({
  id: 'sintoniza',
  nombre: 'Sintoniza',
  descripcion: 'Gira la rueda hasta meter la línea de las tres teclas de arriba en la zona rellena (la flecha te guía) y mantenla dentro hasta que la barra de la tecla 5 se vacíe entera. Cinco emisoras, cada vez más estrechas: cuanto menos tardes, mejor.',
  icono: '#SINT',
  unidad: 'ms',
  mejorSiMenor: true,
  crear: (o = {}) => new Sintoniza(o.aleatorio),
  bot: sintonizaBot,
});
