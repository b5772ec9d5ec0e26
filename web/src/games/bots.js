// What the demonstration's bots share: a virtual clock that holds scheduled input records, the reaction delay
// and key presses of 80 ms.
export const BOT_PRESS_MS = 80;

export class BotClock {
  constructor() {
    this.ahora = 0;
    this.cola = [];
  }

  avanzar(ms) {
    this.ahora += ms;
  }

  en(delay, record) {
    this.cola.push({ at: this.ahora + delay, record });
  }

  vencidos() {
    const due = this.cola.filter((e) => e.at <= this.ahora).sort((a, b) => a.at - b.at);
    this.cola = this.cola.filter((e) => e.at > this.ahora);
    return due.map((e) => e.record);
  }

  vaciar() {
    const all = this.cola.sort((a, b) => a.at - b.at).map((e) => e.record);
    this.cola = [];
    return all;
  }
}

export const reactionDelay = (aleatorio) => 250 + aleatorio(251);

// A press of the key over `pantalla` now and its release 80 ms later.
export function pressScreen(clock, pantalla, delay = 0) {
  const key = (pulsada) => ({ tipo: 'tecla', tecla: pantalla, pantalla, pulsada });
  clock.en(delay, key(true));
  clock.en(delay + BOT_PRESS_MS, key(false));
}

// A bot built from a step function: step(clock, dt) schedules records; the bot hands out what is due.
export function botFrom(step) {
  const clock = new BotClock();
  return {
    reloj: clock,
    paso(dt) {
      clock.avanzar(dt);
      step(clock, dt);
      return clock.vencidos();
    },
    soltar() {
      return clock.vaciar().filter((r) => r.tipo === 'tecla' && !r.pulsada);
    },
  };
}
