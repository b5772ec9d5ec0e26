// The two screens of a games session that are not games: the menu and the final screen after a game.
import { drawGameIcon, drawValue, drawValueWithCaption, invertScreen } from './kit.js';

export const MENU_QUIET_MS = 350;
export const FINAL_QUIET_MS = 900;
export const CHOSEN_MS = 160;
export const RECORD_BLINK_MS = 350;
export const RECORD_BLINK_FOR_MS = 3000;

// Time since a screen appeared, for its quiet period: the game clock, which a stalled page slows (a beat adds at
// most 100 ms), or, when the session gives its clock (`ahora`) and the press carries its time, the real time
// since the first beat, whichever is longer; a person who waited sees the press taken.
function shownFor(screen, r) {
  if (screen.desde === null || typeof r.t !== 'number') return screen.reloj;
  return Math.max(screen.reloj, r.t - screen.desde);
}

function iconOrName(screen, game) {
  if (game.icono) drawGameIcon(screen, game.icono);
  else drawValue(screen, game.nombre.toUpperCase());
}

class Menu {
  constructor(juegos, ahora = null) {
    this.juegos = juegos.slice(0, 9);
    this.ahora = ahora;
    this.desde = null;
    this.reloj = 0;
    this.valor = null;
    this.pantalla = null;
    this.elegidoEn = 0;
  }

  get puntos() {
    return 0;
  }

  get estado() {
    return 'Elige un juego en el teclado';
  }

  get terminado() {
    return this.valor !== null && this.reloj - this.elegidoEn >= CHOSEN_MS;
  }

  get paraBot() {
    return null;
  }

  tick(dt) {
    if (this.desde === null && this.ahora) this.desde = this.ahora();
    this.reloj += dt;
  }

  tecla(r) {
    if (!r.pulsada || this.valor !== null || shownFor(this, r) < MENU_QUIET_MS) return;
    if (r.pantalla === 10) this.valor = { accion: 'salir' };
    else if (r.pantalla && this.juegos[r.pantalla - 1]) this.valor = { accion: 'jugar', id: this.juegos[r.pantalla - 1].id };
    else return;
    this.pantalla = r.pantalla;
    this.elegidoEn = this.reloj;
  }

  dibujar(screens) {
    this.juegos.forEach((g, i) => iconOrName(screens[i], g));
    drawGameIcon(screens[9], '#SALIR');
    if (this.pantalla) invertScreen(screens[this.pantalla - 1]);
  }
}

export const MENU = Object.freeze({
  id: 'menu',
  nombre: 'Menú de juegos',
  crear: (o = {}) => new Menu(o.juegos ?? [], o.ahora ?? null),
});

const CHOICES = { 7: 'otra', 8: 'menu', 9: 'salir' };

class Final {
  constructor(o) {
    this.juego = o.juego;
    this.textoPuntos = o.textoPuntos;
    this.textoMejor = o.textoMejor;
    this.estadoPuntos = o.estadoPuntos ?? o.textoPuntos;
    this.estadoMejor = o.estadoMejor ?? o.textoMejor;
    this.partidas = o.partidas;
    this.record = !!o.record;
    this.ahora = o.ahora ?? null;
    this.desde = null;
    this.reloj = 0;
    this.valor = null;
    this.pantalla = null;
    this.elegidoEn = 0;
  }

  get puntos() {
    return 0;
  }

  get estado() {
    return `${this.juego.nombre}: ${this.estadoPuntos} (récord ${this.estadoMejor})`;
  }

  get terminado() {
    return this.valor !== null && this.reloj - this.elegidoEn >= CHOSEN_MS;
  }

  get paraBot() {
    return null;
  }

  tick(dt) {
    if (this.desde === null && this.ahora) this.desde = this.ahora();
    this.reloj += dt;
  }

  tecla(r) {
    if (!r.pulsada || this.valor !== null || shownFor(this, r) < FINAL_QUIET_MS) return;
    const choice = CHOICES[r.pantalla];
    if (!choice) return;
    this.valor = choice;
    this.pantalla = r.pantalla;
    this.elegidoEn = this.reloj;
  }

  dibujar(screens) {
    drawValueWithCaption(screens[0], 'PARTIDAS', this.partidas);
    drawValueWithCaption(screens[1], 'PUNTOS', this.textoPuntos);
    drawValueWithCaption(screens[2], this.record ? 'RECORD!' : 'RECORD', this.textoMejor);
    iconOrName(screens[4], this.juego);
    drawGameIcon(screens[6], '#OTRA');
    drawGameIcon(screens[7], '#MENU');
    drawGameIcon(screens[8], '#SALIR');
    if (this.record && this.reloj < RECORD_BLINK_FOR_MS && Math.floor(this.reloj / RECORD_BLINK_MS) % 2 === 1) {
      invertScreen(screens[2]);
    }
    if (this.pantalla) invertScreen(screens[this.pantalla - 1]);
  }
}

export const FINAL = Object.freeze({
  id: 'final',
  nombre: 'Fin de partida',
  crear: (o = {}) => new Final(o),
});
