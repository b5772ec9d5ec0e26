// Sequence memory on the 3 × 3 block: the keys light up in order and the player repeats them; each round adds one.
import { drawLine, drawValue, fillRoundRect, setPx } from './kit.js';
import { botFrom, pressScreen, reactionDelay } from './bots.js';

const LIGHT_MS = 420;
const GAP_MS = 180;
const PAUSE_MS = 700;
const GOOD_MS = 650;
const ERROR_MS = 1400;
const FLASH_MS = 160;
const BLINK_MS = 200;

export const speedFactor = (rounds) => Math.max(0.55, 1 - 0.04 * rounds);

function pressedButton(s) {
  fillRoundRect(s, 14, 10, 44, 24, 7);
  fillRoundRect(s, 20, 14, 32, 4, 2, 0);
  for (const [a, b, c, d] of [[2, 4, 8, 8], [70, 4, 64, 8], [2, 38, 8, 33], [70, 38, 64, 33], [2, 21, 8, 21], [64, 21, 70, 21], [36, 1, 36, 6]]) {
    drawLine(s, a, b, c, d);
  }
}

function raisedButton(s) {
  fillRoundRect(s, 14, 8, 44, 24, 7);
  fillRoundRect(s, 16, 10, 40, 19, 5, 0);
  for (let x = 22; x <= 48; x += 2) setPx(s, x, 34);
}

class Simon {
  constructor(aleatorio) {
    this.aleatorio = aleatorio;
    this.secuencia = [1 + aleatorio(9)];
    this.reloj = 0;
    this.fase = 'mostrar';
    this.desde = 0;
    this.pos = -1;
    this.encendida = null;
    this.destello = null;
    this.rondas = 0;
    this.errada = null;
  }

  get puntos() {
    return this.rondas;
  }

  get terminado() {
    return this.fase === 'final';
  }

  get estado() {
    return `${this.rondas} ${this.rondas === 1 ? 'ronda' : 'rondas'}`;
  }

  get paraBot() {
    return {
      repitiendo: this.fase === 'repetir',
      indice: this.pos,
      largo: this.secuencia.length,
      esperada: this.fase === 'repetir' ? this.secuencia[this.pos] : null,
      rondas: this.rondas,
    };
  }

  setFase(fase) {
    this.fase = fase;
    this.desde = this.reloj;
  }

  tick(dt) {
    this.reloj += dt;
    if (this.destello && this.reloj >= this.destello.hasta) this.destello = null;
    const since = this.reloj - this.desde;
    if (this.fase === 'mostrar') {
      if (this.pos === -1) {
        if (since < PAUSE_MS) return;
        this.pos = 0;
        this.desde = this.reloj;
      }
      const f = speedFactor(this.rondas);
      const step = (LIGHT_MS + GAP_MS) * f;
      for (;;) {
        const inStep = this.reloj - this.desde;
        if (inStep < step) {
          this.encendida = inStep < LIGHT_MS * f ? this.secuencia[this.pos] : null;
          return;
        }
        this.pos += 1;
        this.desde += step;
        if (this.pos >= this.secuencia.length) {
          this.encendida = null;
          this.pos = 0;
          this.setFase('repetir');
          return;
        }
      }
    }
    if (this.fase === 'bien' && since >= GOOD_MS) {
      this.secuencia.push(1 + this.aleatorio(9));
      this.pos = -1;
      this.setFase('mostrar');
    } else if (this.fase === 'error' && since >= ERROR_MS) {
      this.setFase('final');
    }
  }

  tecla(r) {
    if (!r.pulsada || !r.pantalla || r.pantalla > 9 || this.fase !== 'repetir') return;
    this.destello = { pantalla: r.pantalla, hasta: this.reloj + FLASH_MS };
    if (r.pantalla === this.secuencia[this.pos]) {
      this.pos += 1;
      if (this.pos >= this.secuencia.length) {
        this.rondas += 1;
        this.setFase('bien');
      }
    } else {
      this.errada = r.pantalla;
      this.setFase('error');
    }
  }

  dibujar(screens) {
    const expected = this.secuencia[this.pos];
    const blinkOn = Math.floor((this.reloj - this.desde) / BLINK_MS) % 2 === 0;
    for (let n = 1; n <= 9; n++) {
      const s = screens[n - 1];
      if (this.fase === 'error' || this.fase === 'final') {
        if (n === this.errada) {
          raisedButton(s);
          for (let i = 0; i < 3; i++) {
            drawLine(s, 23 + i, 12, 47 + i, 28);
            drawLine(s, 47 + i, 12, 23 + i, 28);
          }
          continue;
        }
        if (this.fase === 'error' && n === expected && blinkOn) {
          pressedButton(s);
          continue;
        }
      }
      const lit = this.encendida === n || this.destello?.pantalla === n;
      if (lit) pressedButton(s);
      else raisedButton(s);
    }
    drawValue(screens[9], this.rondas);
    if (this.fase === 'final') drawValue(screens[4], 'FIN');
  }
}

// Chance (in %) that the bot gets a round of this number wrong (the first round is number 1).
const failChance = (round) => [0, 0, 5, 20, 45][round] ?? 100;

function simonBot(game, aleatorio) {
  let round = -1;
  let wrongAt = -1;
  let scheduled = -1;
  return botFrom((clock) => {
    const v = game.paraBot;
    if (!v.repitiendo) return;
    if (round !== v.rondas) {
      round = v.rondas;
      wrongAt = aleatorio(100) < failChance(v.rondas + 1) ? aleatorio(v.largo) : -1;
      scheduled = -1;
    }
    if (scheduled === v.indice) return;
    const delay = v.indice === 0 ? reactionDelay(aleatorio) : 250 + aleatorio(201);
    scheduled = v.indice;
    const pantalla = v.indice === wrongAt ? 1 + ((v.esperada + aleatorio(8)) % 9) : v.esperada;
    pressScreen(clock, pantalla, delay);
  });
}

export const simon = Object.freeze({
  id: 'simon',
  nombre: 'Simon',
  descripcion: 'Memoriza la secuencia de teclas y repítela. Cada ronda añade una más.',
  icono: '#SIMON',
  unidad: 'rondas',
  mejorSiMenor: false,
  crear: (o = {}) => new Simon(o.aleatorio),
  bot: simonBot,
});
