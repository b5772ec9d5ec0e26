// Blackjack against the bank with a six-deck shoe; the chips carry over from one session to the next.
import { drawValue, drawValueWithCaption, fillRoundRect, invertScreen, setPx } from './kit.js';
import { cuenta, numero } from './texts.js';

export const START_CHIPS = 100;
export const BET_STEP = 10;
const DEAL_MS = 650;
const DEALER_MS = 1200;
const RESULT_MS = 5000;
const RESULT_KEY_MS = 1500;
const OPEN_MS = 220;
const FLIP_MS = 450;
const FLASH_MS = 140;
const WHEEL_UNITS = 40;

// An unshuffled shoe: deck by deck, suits 0-3, ranks 1-13.
export function orderedShoe(decks = 6) {
  const cards = [];
  for (let d = 0; d < decks; d++) for (let s = 0; s < 4; s++) for (let r = 1; r <= 13; r++) cards.push({ r, s });
  return cards;
}

export function shuffledShoe(aleatorio) {
  const cards = orderedShoe();
  for (let i = cards.length - 1; i >= 1; i--) {
    const j = aleatorio(i + 1);
    [cards[i], cards[j]] = [cards[j], cards[i]];
  }
  return cards;
}

export function handValue(cards) {
  let total = 0;
  let aces = 0;
  for (const c of cards) {
    if (c.r === 1) {
      total += 11;
      aces += 1;
    } else total += Math.min(10, c.r);
  }
  while (total > 21 && aces > 0) {
    total -= 10;
    aces -= 1;
  }
  return total;
}

export const isBlackjack = (cards) => cards.length === 2 && handValue(cards) === 21;

// The outcome of a settled hand and the chips it gives back for a stake.
export function settleHand(player, dealer, stake) {
  const p = handValue(player);
  const d = handValue(dealer);
  if (p > 21) return { resultado: 'pasa', devuelve: 0 };
  const pb = isBlackjack(player);
  const db = isBlackjack(dealer);
  if (pb && db) return { resultado: 'empate', devuelve: stake };
  if (pb) return { resultado: 'blackjack', devuelve: 2 * stake };
  if (db) return { resultado: 'pierde', devuelve: 0 };
  if (d > 21 || p > d) return { resultado: 'gana', devuelve: 2 * stake };
  if (p === d) return { resultado: 'empate', devuelve: stake };
  return { resultado: 'pierde', devuelve: 0 };
}

const WORDS = { gana: 'GANAS', blackjack: 'BJ!', empate: 'EMPATE', pierde: 'PIERDES', pasa: 'TE PASAS' };

const GLYPHS = {
  A: [2, 5, 7, 5, 5], J: [1, 1, 1, 5, 2], Q: [2, 5, 5, 6, 3], K: [5, 6, 4, 6, 5],
  0: [7, 5, 5, 5, 7], 1: [2, 6, 2, 2, 7], 2: [6, 1, 2, 4, 7], 3: [6, 1, 2, 1, 6], 4: [5, 5, 7, 1, 1],
  5: [7, 4, 6, 1, 6], 6: [3, 4, 6, 5, 2], 7: [7, 1, 2, 2, 2], 8: [2, 5, 2, 5, 2], 9: [2, 5, 3, 1, 6],
};
const SUITS = [
  [8, 28, 62, 127, 127, 42, 28],
  [54, 127, 127, 127, 62, 28, 8],
  [8, 28, 62, 127, 62, 28, 8],
  [28, 28, 107, 127, 107, 8, 28],
];
const RANK_TEXT = (r) => ({ 1: 'A', 11: 'J', 12: 'Q', 13: 'K' })[r] ?? String(r);

function cells(s, rows, bits, x, y, on) {
  rows.forEach((row, ry) => {
    for (let cx = 0; cx < bits; cx++) {
      if (!((row >> (bits - 1 - cx)) & 1)) continue;
      for (let dy = 0; dy < 2; dy++) for (let dx = 0; dx < 2; dx++) setPx(s, x + 2 * cx + dx, y + 2 * ry + dy, on);
    }
  });
}

function cardFace(s, x, w, card) {
  fillRoundRect(s, x, 2, w, 36, 3);
  [...RANK_TEXT(card.r)].forEach((ch, i) => cells(s, GLYPHS[ch], 3, x + 3 + 8 * i, 5, 0));
  cells(s, SUITS[card.s], 7, x + Math.floor((w - 14) / 2), 20, 0);
}

function cardBack(s, x, w) {
  fillRoundRect(s, x, 2, w, 36, 3);
  if (w < 9) return;
  fillRoundRect(s, x + 2, 4, w - 4, 32, 2, 0);
  for (let y = 6; y <= 33; y++) for (let cx = x + 4; cx <= x + w - 5; cx++) if ((cx + y) % 4 === 0) setPx(s, cx, y);
}

function plain(s, x, w, ww) {
  fillRoundRect(s, x + Math.floor((w - ww) / 2), 2, ww, 36, ww < 8 ? 1 : 3);
}

class Blackjack {
  constructor(o) {
    this.aleatorio = o.aleatorio;
    this.progresoFn = typeof o.progreso === 'function' ? o.progreso : () => {};
    this.reloj = 0;
    this.zapato = shuffledShoe(this.aleatorio);
    this.fichas = typeof o.saldo === 'number' && o.saldo >= BET_STEP ? Math.floor(o.saldo) : START_CHIPS;
    this.pico = this.fichas;
    this.regalo = false;
    this.apuesta = BET_STEP;
    this.enJuego = 0;
    this.manos = 0;
    this.fase = 'apuesta';
    this.desde = 0;
    this.jugador = [];
    this.banca = [];
    this.vistasJ = [];
    this.vistasB = [];
    this.oculta = true;
    this.giro = null;
    this.proxima = 0;
    this.ultimo = null;
    this.destello = null;
    this.rueda_ = 0;
  }

  get puntos() {
    return this.pico;
  }

  get terminado() {
    return false;
  }

  get estado() {
    return `Mano ${this.manos + 1} · ${cuenta(this.fichas + this.enJuego, 'ficha', 'fichas')} · máximo ${numero(this.pico)}`;
  }

  get paraBot() {
    return null;
  }

  progreso() {
    this.progresoFn({ saldo: this.fichas, pico: this.pico });
  }

  maxApuesta() {
    return Math.floor(this.fichas / BET_STEP) * BET_STEP;
  }

  setFase(fase) {
    this.fase = fase;
    this.desde = this.reloj;
  }

  robar() {
    if (!this.zapato.length) this.zapato = shuffledShoe(this.aleatorio);
    return this.zapato.pop();
  }

  esperando() {
    return this.vistasJ.length < this.jugador.length || this.vistasB.length < this.banca.length;
  }

  cambiarApuesta(steps) {
    const next = Math.max(BET_STEP, Math.min(this.maxApuesta(), this.apuesta + steps * BET_STEP));
    const changed = next !== this.apuesta;
    this.apuesta = next;
    return changed;
  }

  repartir() {
    if (this.zapato.length < 52) this.zapato = shuffledShoe(this.aleatorio);
    this.fichas -= this.apuesta;
    this.enJuego = this.apuesta;
    this.regalo = false;
    this.progreso();
    this.jugador = [this.robar()];
    this.banca = [this.robar()];
    this.jugador.push(this.robar());
    this.banca.push(this.robar());
    this.vistasJ = [];
    this.vistasB = [];
    this.oculta = true;
    this.giro = null;
    this.setFase('reparto');
    this.proxima = this.reloj + DEAL_MS;
  }

  turnoBanca() {
    this.setFase('banca');
    this.oculta = false;
    this.giro = this.reloj;
    this.proxima = this.reloj + DEALER_MS;
  }

  liquidar() {
    if (this.oculta) {
      this.oculta = false;
      this.giro = this.reloj;
    }
    while (this.vistasJ.length < this.jugador.length) this.vistasJ.push(this.reloj);
    const { resultado, devuelve } = settleHand(this.jugador, this.banca, this.enJuego);
    this.fichas += devuelve;
    this.ultimo = { resultado, neto: devuelve - this.enJuego };
    this.enJuego = 0;
    this.manos += 1;
    if (this.fichas > this.pico) this.pico = this.fichas;
    if (this.fichas < BET_STEP) {
      this.fichas += START_CHIPS;
      this.regalo = true;
    }
    this.progreso();
    this.setFase('resultado');
  }

  siguienteRonda() {
    this.apuesta = Math.max(BET_STEP, Math.min(this.apuesta, this.maxApuesta()));
    this.jugador = [];
    this.banca = [];
    this.vistasJ = [];
    this.vistasB = [];
    this.setFase('apuesta');
  }

  revelar() {
    const left = this.jugador.length - this.vistasJ.length;
    const dealerLeft = this.banca.length - this.vistasB.length;
    if (left > 0 && (this.vistasJ.length <= this.vistasB.length || dealerLeft <= 0)) this.vistasJ.push(this.reloj);
    else this.vistasB.push(this.reloj);
    this.proxima = this.reloj + (this.fase === 'banca' ? DEALER_MS : DEAL_MS);
  }

  tick(dt) {
    this.reloj += dt;
    if (this.destello && this.reloj >= this.destello.hasta) this.destello = null;
    if (this.fase === 'resultado') {
      if (this.reloj - this.desde >= RESULT_MS) this.siguienteRonda();
      return;
    }
    if (this.esperando()) {
      if (this.reloj < this.proxima) return;
      this.revelar();
      if (this.esperando()) return;
      if (this.fase === 'reparto') {
        if (isBlackjack(this.jugador) || isBlackjack(this.banca)) this.liquidar();
        else this.setFase('jugador');
      } else if (this.fase === 'jugador') {
        const v = handValue(this.jugador);
        if (v > 21) this.liquidar();
        else if (v === 21) this.turnoBanca();
      }
      return;
    }
    if (this.fase === 'banca' && this.reloj >= this.proxima) {
      if (handValue(this.banca) < 17) {
        this.banca.push(this.robar());
        this.vistasB.push(this.reloj);
        this.proxima = this.reloj + DEALER_MS;
      } else this.liquidar();
    }
  }

  puedeDoblar() {
    return this.fase === 'jugador' && this.jugador.length === 2 && this.fichas >= this.enJuego && !this.esperando();
  }

  tecla(r) {
    if (!r.pulsada || !r.pantalla) return;
    const k = r.pantalla;
    if (this.fase === 'resultado') {
      if (this.reloj - this.desde >= RESULT_KEY_MS) this.siguienteRonda();
      return;
    }
    let hecho = false;
    if (this.fase === 'apuesta') {
      if (k === 7) hecho = this.cambiarApuesta(-1);
      else if (k === 9) hecho = this.cambiarApuesta(1);
      else if (k === 8) {
        this.repartir();
        hecho = true;
      }
    } else if (this.fase === 'jugador' && !this.esperando()) {
      if (k === 7) {
        this.jugador.push(this.robar());
        this.proxima = this.reloj;
        hecho = true;
      } else if (k === 8) {
        this.turnoBanca();
        hecho = true;
      } else if (k === 9 && this.puedeDoblar()) {
        this.fichas -= this.enJuego;
        this.enJuego *= 2;
        this.progreso();
        this.jugador.push(this.robar());
        this.vistasJ.push(this.reloj);
        if (handValue(this.jugador) > 21) this.liquidar();
        else this.turnoBanca();
        hecho = true;
      }
    }
    if (hecho && this.fase !== 'resultado') this.destello = { pantalla: k, hasta: this.reloj + FLASH_MS };
  }

  rueda(r) {
    if (this.fase !== 'apuesta') return;
    this.rueda_ += r.delta;
    const steps = Math.trunc(this.rueda_ / WHEEL_UNITS);
    this.rueda_ -= steps * WHEEL_UNITS;
    if (steps) this.cambiarApuesta(steps);
  }

  mando(r) {
    if (this.fase !== 'apuesta' || !r.delta) return;
    this.cambiarApuesta(Math.sign(r.delta));
  }

  dibujarMano(screens, first, cards, vistas, dealer) {
    const n = Math.min(9, vistas.length);
    const perScreen = n <= 6 ? 2 : 3;
    const w = perScreen === 2 ? 28 : 22;
    const xs = perScreen === 2 ? [6, 38] : [1, 25, 49];
    for (let k = 0; k < n; k++) {
      const s = screens[first + Math.floor(k / perScreen)];
      const x = xs[k % perScreen];
      const age = this.reloj - vistas[k];
      if (dealer && k === 1 && (this.oculta || (this.giro !== null && this.reloj - this.giro < FLIP_MS))) {
        if (this.oculta) {
          if (age < OPEN_MS) plain(s, x, w, Math.max(2, Math.round((w * age) / OPEN_MS)));
          else cardBack(s, x, w);
          continue;
        }
        const p = (this.reloj - this.giro) / FLIP_MS;
        const factor = Math.abs(1 - 2 * p);
        const ww = Math.max(2, Math.round(w * factor));
        if (p < 0.5) {
          const sub = x + Math.floor((w - ww) / 2);
          cardBack(s, sub, ww);
        } else if (factor > 0.85) cardFace(s, x, w, cards[k]);
        else plain(s, x, w, ww);
        continue;
      }
      const p = age / OPEN_MS;
      if (p < 1 && p <= 0.85) plain(s, x, w, Math.max(2, Math.round(w * p)));
      else cardFace(s, x, w, cards[k]);
    }
  }

  valorVisible(cards, vistas, dealer) {
    const shown = cards.slice(0, vistas.length);
    return handValue(dealer && this.oculta ? shown.slice(0, 1) : shown);
  }

  dibujar(screens) {
    if (this.fase === 'apuesta') {
      if (this.regalo) drawValueWithCaption(screens[4], 'REGALO', '+100');
      else drawValueWithCaption(screens[4], 'MAXIMO', this.pico);
      drawValue(screens[6], '-');
      drawValueWithCaption(screens[7], 'APOSTAR', this.apuesta);
      drawValue(screens[8], '+');
      drawValueWithCaption(screens[9], 'FICHAS', this.fichas);
    } else {
      this.dibujarMano(screens, 0, this.banca, this.vistasB, true);
      this.dibujarMano(screens, 3, this.jugador, this.vistasJ, false);
      if (this.fase === 'reparto') drawValueWithCaption(screens[9], 'APUESTA', this.enJuego);
      else if (this.fase === 'jugador') {
        drawValue(screens[6], 'PEDIR');
        drawValue(screens[7], 'PLANTO');
        if (this.puedeDoblar()) drawValue(screens[8], 'DOBLAR');
        drawValueWithCaption(screens[9], 'TIENES', this.valorVisible(this.jugador, this.vistasJ, false));
      } else if (this.fase === 'banca') {
        drawValueWithCaption(screens[9], 'BANCA', this.valorVisible(this.banca, this.vistasB, true));
      } else if (this.fase === 'resultado') {
        drawValueWithCaption(screens[6], 'TU', handValue(this.jugador));
        drawValue(screens[7], WORDS[this.ultimo.resultado]);
        drawValueWithCaption(screens[8], 'BANCA', handValue(this.banca));
        const neto = this.ultimo.neto;
        drawValueWithCaption(screens[9], 'FICHAS', neto > 0 ? `+${neto}` : String(neto));
        if (neto > 0 && Math.floor((this.reloj - this.desde) / 300) % 2 === 1) invertScreen(screens[7]);
      }
    }
    if (this.destello && this.fase !== 'resultado') invertScreen(screens[this.destello.pantalla - 1]);
  }
}

export const blackjack = Object.freeze({
  id: 'blackjack',
  nombre: 'Blackjack',
  descripcion: 'Blackjack contra la banca sin límite de manos. Tus fichas se guardan de una partida a otra y, si te quedas sin ellas, recibes 100 más. El récord es el máximo de fichas que has llegado a tener. Apuesta con la rueda o las teclas 7 y 9 y reparte con la 8; luego pide (7), plántate (8) o dobla (9). Acércate a 21 sin pasarte.',
  icono: '#BLACKJ',
  unidad: 'fichas',
  mejorSiMenor: false,
  persistente: true,
  sinFin: true,
  crear: (o = {}) => new Blackjack(o),
});
