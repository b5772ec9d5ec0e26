// The loop that drives one game on the key screens: a 4 ms beat, the game's tick and drawing, frames of the
// screens that changed, paced by the device's acknowledgements, and the device lines turned into game input.
import { newScreens } from './kit.js';
import { encodeGameFrame, parseGameLine } from './frame.js';

export const BEAT_MS = 4;
export const MAX_TICK_MS = 100;
export const MAX_IN_FLIGHT = 3;
export const ACK_GIVE_UP_MS = 500;
export const SHOW_AFTER_MS = 1000;
export const EXIT_KEY = 10;
// How long a finished game's last picture (its "FIN", its results) stays on the keys when the session asks
// for a pause before what follows.
export const END_PICTURE_MS = 2000;
export const METRONOME_ASSET = 'metronomo.worker.js';

// The beat source: a background worker posting every `ms`; an ordinary interval timer of the page when a worker
// cannot be made. start(callback, ms) → stop().
export function createMetronome({ Worker = globalThis.Worker, url = METRONOME_ASSET, timers = globalThis } = {}) {
  return function start(callback, ms) {
    let worker = null;
    if (typeof Worker === 'function') {
      try {
        worker = new Worker(url);
      } catch {
        worker = null;
      }
    }
    if (worker) {
      worker.onmessage = () => callback();
      worker.onerror = () => {
        // the worker could not load: the page's timer takes over
        stopWorker();
        fallback = timers.setInterval(callback, ms);
      };
      worker.postMessage({ ms });
    }
    let fallback = worker ? null : timers.setInterval(callback, ms);
    function stopWorker() {
      if (!worker) return;
      try {
        worker.postMessage({});
        worker.terminate();
      } catch {
        // already gone
      }
      worker = null;
    }
    return () => {
      stopWorker();
      if (fallback !== null) timers.clearInterval(fallback);
      fallback = null;
    };
  };
}

const monotonic = () => (globalThis.performance ? globalThis.performance.now() : Date.now());

export const defaultRandom = (n) => Math.floor(Math.random() * n);

// deps: client (the device client: startGame, sendFrame, gameShow, onDeviceEvent), now, metronome, log, aleatorio.
// runGame options: contexto, bot, auto, alEntrar(instance), aleatorio, and pausaFinal (ms the finished game's
// picture is kept on the keys before the result is given; 0 by default). During that pause the game takes no
// input; a reason from outside (cancelled, the device left the game or went away) cuts it short, and the result
// is then still "fin" with that reason as `corte`.
export function createGameLoop(deps = {}) {
  const client = deps.client;
  const now = deps.now ?? monotonic;
  const metronome = deps.metronome ?? createMetronome();
  const log = deps.log ?? console;
  const aleatorio = deps.aleatorio ?? defaultRandom;
  let sequence = 0; // lives as long as the page; each game continues the count

  function runGame(definition, options = {}) {
    let resolveResult;
    let rejectResult;
    const resultado = new Promise((resolve, reject) => {
      resolveResult = resolve;
      rejectResult = reject;
    });
    let ended = false;
    let running = false;
    let game = null;
    let bot = null;
    let botReleased = false;
    let stopBeat = null;
    let unsubscribe = [];
    let current = null;
    let lastSent = null;
    let full = true;
    let nextSeq = 0;
    let highestAck = -1;
    let lastSend = 0;
    let lastTick = 0;
    const pausaFinal = Math.max(0, Number(options.pausaFinal) || 0);
    let showingEnd = null; // the time the finished game's picture is kept until

    function end(motivo) {
      if (ended) return;
      ended = true;
      if (stopBeat) stopBeat();
      stopBeat = null;
      for (const off of unsubscribe) off();
      unsubscribe = [];
      if (running) sequence = nextSeq;
      const result = {
        motivo,
        puntos: game?.puntos ?? 0,
        valor: game?.valor ?? null,
        detalle: game?.detalle ?? null,
      };
      if (showingEnd !== null && motivo !== 'fin') Object.assign(result, { motivo: 'fin', corte: motivo });
      resolveResult(result);
    }

    function fail(err) {
      log.error?.('[juegos] el juego ha fallado:', err);
      end('error');
    }

    function dispatch(record) {
      if (ended) return;
      if (showingEnd !== null) {
        // the game is over: only the device's own end counts while its last picture shows
        if (record.tipo === 'acuse' && record.n > highestAck) highestAck = record.n;
        else if (record.tipo === 'fin') end(record.motivo);
        return;
      }
      switch (record.tipo) {
        case 'acuse':
          if (record.n > highestAck) highestAck = record.n;
          game.acuse?.(record);
          return;
        case 'fin':
          end(record.motivo);
          return;
        case 'tecla':
          if (record.tecla === EXIT_KEY) {
            if (record.pulsada) end('salir');
            return;
          }
          game.tecla?.(record);
          return;
        case 'mando':
          game.mando?.(record);
          return;
        case 'mando-boton':
          game.mandoBoton?.(record);
          return;
        case 'rueda':
          game.rueda?.(record);
          return;
        default:
      }
    }

    function onLine(line) {
      if (ended) return;
      line = String(line);
      try {
        if (line.startsWith('ERR:GAME_BIN_TIMEOUT')) {
          full = true;
          return;
        }
        if (line.startsWith('ERR:GAME_OFF')) {
          end('menu');
          return;
        }
        const record = parseGameLine(line, now());
        if (record) dispatch(record);
      } catch (err) {
        fail(err);
      }
    }

    function botAllowed(record) {
      if (!record || record.tipo === 'fin' || record.tipo === 'acuse') return false;
      return !(record.tipo === 'tecla' && record.tecla === EXIT_KEY);
    }

    function beat() {
      if (ended) return;
      try {
        const t = now();
        const dt = Math.min(MAX_TICK_MS, Math.max(0, t - lastTick));
        lastTick = t;
        if (bot && showingEnd === null) {
          for (const r of bot.paso(dt, t) ?? []) {
            if (botAllowed(r)) dispatch({ ...r, us: null, t });
            if (ended) return;
          }
        }
        game.tick?.(dt);
        for (const s of current) s.fill(0);
        game.dibujar(current);
        if (nextSeq - 1 - highestAck >= MAX_IN_FLIGHT && t - lastSend > ACK_GIVE_UP_MS) highestAck = nextSeq - 1;
        if (nextSeq - 1 - highestAck < MAX_IN_FLIGHT) {
          const frame = encodeGameFrame(full ? null : lastSent, current, nextSeq);
          if (frame && client.sendFrame(frame.bytes)) {
            for (let i = 0; i < current.length; i++) lastSent[i].set(current[i]);
            game.enviado?.(nextSeq);
            full = false;
            nextSeq += 1;
            lastSend = t;
          }
        }
        if (t - lastSend > SHOW_AFTER_MS) {
          client.gameShow();
          lastSend = t;
        }
        if (game.terminado) {
          if (showingEnd === null) showingEnd = t + pausaFinal;
          if (t >= showingEnd) end('fin');
        }
      } catch (err) {
        fail(err);
      }
    }

    function soltarBot() {
      botReleased = true;
      const held = bot;
      bot = null;
      if (!held || ended) return;
      try {
        const t = now();
        for (const r of held.soltar?.() ?? []) if (botAllowed(r)) dispatch({ ...r, us: null, t });
      } catch (err) {
        fail(err);
      }
    }

    (async () => {
      try {
        await client.startGame({ auto: !!options.auto });
      } catch (err) {
        if (!ended) {
          ended = true;
          rejectResult(err);
        }
        return;
      }
      if (ended) return; // cancelled while the device was asked
      try {
        current = newScreens();
        lastSent = newScreens();
        full = true;
        nextSeq = sequence;
        highestAck = nextSeq - 1;
        lastSend = lastTick = now();
        running = true;
        game = definition.crear({ ...(options.contexto ?? {}), aleatorio: options.aleatorio ?? aleatorio });
        if (options.bot && !botReleased) bot = options.bot(game, options.aleatorio ?? aleatorio);
        unsubscribe.push(client.onDeviceEvent('telemetry', onLine));
        unsubscribe.push(client.onDeviceEvent('disconnected', () => end('desconectado')));
        stopBeat = metronome(beat, BEAT_MS);
        options.alEntrar?.(game);
      } catch (err) {
        fail(err);
      }
    })();

    return {
      resultado,
      cancelar: () => end('cancelado'),
      soltarBot,
    };
  }

  return {
    runGame,
    nextSequence: () => sequence,
  };
}
