// Reaction time: keys light up one at a time and the player presses each as fast as possible; three levels of
// 3, 6 and 9 keys. Reactions are measured on the device's own clock when its stamps are there.
import { deviceMs } from './frame.js';
import { drawValue, drawValueWithCaption, fillRect, fillRoundRect, setPx } from './kit.js';
import { botFrom, pressScreen, reactionDelay } from './bots.js';
import { numero } from './texts.js';

export const LEVELS = Object.freeze([
  { nombre: '3 teclas', pantallas: [4, 5, 6] },
  { nombre: '6 teclas', pantallas: [1, 2, 3, 4, 5, 6] },
  { nombre: '9 teclas', pantallas: [1, 2, 3, 4, 5, 6, 7, 8, 9] },
]);
const TARGETS = 3;
const PRESENT_MS = 1300;
const BLINK_MS = 220;
const PENALTY_MS = 100;
const HIT_MS = 160;
const FALSE_MS = 320;
const MAX_DEVICE_MS = 60000;

const mean = (list) => (list.length ? list.reduce((a, b) => a + b, 0) / list.length : null);

class Reflejos {
  constructor(aleatorio) {
    this.aleatorio = aleatorio;
    this.reloj = 0;
    this.fase = 'inicio';
    this.desde = 0;
    this.nivel = 0;
    this.espera = 0;
    this.penalizacion = 0;
    this.objetivo = null;
    this.previa = null;
    this.marcaAcierto = null;
    this.marcaFalsa = null;
    this.preciso = true;
    this.tiempos = LEVELS.map(() => []);
  }

  get todos() {
    return this.tiempos.flat();
  }

  get puntos() {
    const m = mean(this.todos);
    return m === null ? 0 : Math.round(m);
  }

  get detalle() {
    return {
      niveles: this.tiempos.map((l) => (l.length ? Math.round(mean(l)) : null)),
      preciso: this.preciso,
    };
  }

  get terminado() {
    return this.fase === 'resultados';
  }

  get estado() {
    if (this.fase === 'inicio') return 'Pulsa la tecla del centro para empezar';
    if (this.fase === 'resultados') return `Media ${numero(this.puntos)} ms`;
    return `Nivel ${this.nivel + 1} de ${LEVELS.length} · ${this.tiempos[this.nivel].length} de ${TARGETS}`;
  }

  get paraBot() {
    return { fase: this.fase, objetivo: this.objetivo ? { pantalla: this.objetivo.pantalla, desde: this.objetivo.desde } : null };
  }

  setFase(fase) {
    this.fase = fase;
    this.desde = this.reloj;
  }

  esperar() {
    this.espera = 900 + this.aleatorio(1700);
    this.setFase('espera');
  }

  tick(dt) {
    this.reloj += dt;
    if (this.marcaAcierto && this.reloj >= this.marcaAcierto.hasta) this.marcaAcierto = null;
    if (this.marcaFalsa && this.reloj >= this.marcaFalsa.hasta) this.marcaFalsa = null;
    const since = this.reloj - this.desde;
    if (this.fase === 'presenta' && since >= PRESENT_MS) this.esperar();
    else if (this.fase === 'espera' && since >= this.espera) {
      const choices = LEVELS[this.nivel].pantallas.filter((n) => n !== this.previa);
      const pantalla = choices[this.aleatorio(choices.length)];
      this.previa = pantalla;
      this.objetivo = { pantalla, desde: this.reloj, frame: null, usMostrado: null, tAcuse: null };
      this.setFase('objetivo');
    }
  }

  enviado(seq) {
    if (this.objetivo && this.objetivo.frame === null) this.objetivo.frame = seq;
  }

  acuse(r) {
    const o = this.objetivo;
    if (!o || o.frame === null || o.tAcuse !== null || r.n < o.frame) return;
    o.usMostrado = r.us ?? null;
    o.tAcuse = r.t ?? null;
  }

  falsa(pantalla) {
    this.penalizacion += PENALTY_MS;
    this.marcaFalsa = { pantalla, hasta: this.reloj + FALSE_MS };
  }

  reaccion(r) {
    const o = this.objetivo;
    if (o.usMostrado != null && r.us != null) {
      const ms = deviceMs(o.usMostrado, r.us);
      return ms > MAX_DEVICE_MS ? null : ms;
    }
    this.preciso = false;
    if (o.tAcuse != null && r.t != null) {
      const ms = r.t - o.tAcuse;
      return ms < 0 ? null : ms;
    }
    return this.reloj - o.desde;
  }

  tecla(r) {
    if (!r.pulsada || !r.pantalla || r.pantalla > 9) return;
    if (this.fase === 'inicio') {
      if (r.pantalla === 5) this.esperar();
      return;
    }
    if (this.fase === 'espera') {
      this.falsa(r.pantalla);
      return;
    }
    if (this.fase !== 'objetivo') return;
    if (r.pantalla !== this.objetivo.pantalla) {
      this.falsa(r.pantalla);
      return;
    }
    const ms = this.reaccion(r);
    if (ms === null) {
      this.falsa(r.pantalla);
      return;
    }
    this.tiempos[this.nivel].push(ms + this.penalizacion);
    this.penalizacion = 0;
    this.marcaAcierto = { pantalla: r.pantalla, hasta: this.reloj + HIT_MS };
    this.objetivo = null;
    if (this.tiempos[this.nivel].length < TARGETS) this.esperar();
    else if (this.nivel + 1 < LEVELS.length) {
      this.nivel += 1;
      this.setFase('presenta');
    } else this.setFase('resultados');
  }

  dibujar(screens) {
    if (this.fase === 'inicio') {
      const s = screens[4];
      fillRect(s, 0, 0, 72, 40);
      for (let x = 28; x <= 48; x++) {
        const h = 2 * Math.round(0.6 * (48 - x)) + 1;
        fillRect(s, x, 20 - (h - 1) / 2, 1, h, 0);
      }
      drawValue(screens[9], 'LISTO?');
      return;
    }
    if (this.fase === 'resultados') {
      LEVELS.forEach((l, i) => {
        const m = mean(this.tiempos[i]);
        drawValueWithCaption(screens[i], l.nombre.toUpperCase(), m === null ? '-' : Math.round(m));
      });
      drawValueWithCaption(screens[4], 'MEDIA MS', this.puntos);
      drawValue(screens[9], 'FIN');
      return;
    }
    const level = LEVELS[this.nivel];
    const before = this.nivel > 0 ? LEVELS[this.nivel - 1].pantallas : [];
    const blinkOff = this.fase === 'presenta' && Math.floor((this.reloj - this.desde) / BLINK_MS) % 2 === 1;
    for (const n of level.pantallas) {
      if (blinkOff && !before.includes(n)) continue;
      const s = screens[n - 1];
      const target = this.objetivo?.pantalla === n;
      if (target) fillRect(s, 0, 0, 72, 40);
      else if (this.marcaAcierto?.pantalla === n) {
        fillRect(s, 0, 0, 72, 40);
        fillRect(s, 4, 4, 64, 32, 0);
      } else {
        fillRoundRect(s, 20, 11, 32, 18, 6);
        fillRoundRect(s, 22, 13, 28, 14, 4, 0);
      }
    }
    if (this.marcaFalsa) {
      const n = this.marcaFalsa.pantalla;
      const s = screens[n - 1];
      const on = this.objetivo?.pantalla === n ? 0 : 1;
      for (let i = 0; i < 21; i++) {
        for (let w = -1; w <= 1; w++) {
          setPx(s, 26 + i + w, 10 + i, on);
          setPx(s, 46 - i + w, 10 + i, on);
        }
      }
    }
    if (this.fase === 'presenta') drawValue(screens[9], `NIVEL ${this.nivel + 1}`);
    else drawValue(screens[9], `${this.nivel + 1}: ${this.tiempos[this.nivel].length}/${TARGETS}`);
  }
}

function reflejosBot(game, aleatorio) {
  let started = false;
  let handled = null;
  return botFrom((clock) => {
    const v = game.paraBot;
    if (v.fase === 'inicio') {
      if (!started) {
        started = true;
        pressScreen(clock, 5, reactionDelay(aleatorio));
      }
      return;
    }
    if (!v.objetivo) return;
    const id = `${v.objetivo.pantalla}@${v.objetivo.desde}`;
    if (id === handled) return;
    handled = id;
    const delay = reactionDelay(aleatorio);
    if (aleatorio(100) < 10) {
      const other = 1 + ((v.objetivo.pantalla + aleatorio(8)) % 9);
      pressScreen(clock, other, delay);
      pressScreen(clock, v.objetivo.pantalla, delay + 250 + aleatorio(151));
    } else {
      pressScreen(clock, v.objetivo.pantalla, delay);
    }
  });
}

export const reflejos = Object.freeze({
  id: 'reflejos',
  nombre: 'Reflejos',
  descripcion: 'Pulsa la tecla del centro para empezar y luego cada tecla que se ponga en blanco, lo antes que puedas. Tres niveles: 3, 6 y 9 teclas posibles. Cada fallo suma 0,1 s.',
  icono: '#REFLEJO',
  unidad: 'reaccion',
  mejorSiMenor: true,
  detalle: LEVELS.map((l) => l.nombre),
  crear: (o = {}) => new Reflejos(o.aleatorio),
  bot: reflejosBot,
});
