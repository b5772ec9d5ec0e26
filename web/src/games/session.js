// A games session on the keyboard: the menu, a game, its final screen, again or back to the menu; the scores
// kept in the configuration's "juegos"; the automatic opening when the device asks for the games; and the
// demonstration in which a bot plays alone until a person takes over.
import { FINAL, MENU } from './screens.js';
import { END_PICTURE_MS } from './loop.js';
import { decimal, numero } from './texts.js';

export const HISTORY = 30;
export const HOLD_BACK_MS = 2500;
export const GET_STATE_DELAY_MS = 1200;
export const DEMO_MAX_MS = 35000;
export const DEMO_ROTATION = Object.freeze(['topos', 'simon', 'sintoniza', 'reflejos', 'misil']);
const QUIET_REASONS = new Set(['menu', 'timeout', 'desconectado']);

// Score texts: the short form for the key screens, the long one for the page (Spanish decimals and thousands,
// the same in the view, its toasts and its live panel).
export function formatScore(unit, value, short = false) {
  if (value === null || value === undefined || Number.isNaN(Number(value))) return short ? '-' : '—';
  const n = Number(value);
  if (short) {
    if (unit === 'reaccion') return `${Math.round(n)}ms`;
    if (unit === 'ms') return `${(n / 1000).toFixed(1)}s`;
    return String(Math.round(n));
  }
  if (unit === 'reaccion') return `${numero(n)} ms`;
  if (unit === 'ms') return `${decimal(Math.round(n / 100) / 10)} s`;
  return numero(n);
}

// A history entry the page can read: an object with a numeric score. Anything else (a damaged or hand-edited
// configuration) is skipped when read and never written back.
export const wellFormedEntry = (e) => e !== null && typeof e === 'object' && !Array.isArray(e)
  && typeof e.p === 'number' && Number.isFinite(e.p);

export const wellFormedHistory = (list) => (Array.isArray(list) ? list.filter(wellFormedEntry) : []);

// A stored score record with its history cleaned; anything but an object reads as no record.
function readRecord(record) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return null;
  if (record.historial === undefined) return record;
  return { ...record, historial: wellFormedHistory(record.historial) };
}

const better = (def, a, b) => {
  if (a === null || a === undefined) return b ?? null;
  if (b === null || b === undefined) return a;
  return def.mejorSiMenor ? Math.min(a, b) : Math.max(a, b);
};

// The next score record of a game after a result; `esRecord` when there was no best or the best changed.
export function nextScoreRecord(def, old, puntos, detalle, t) {
  old = old ?? {};
  const entry = { t, p: puntos };
  const niveles = Array.isArray(detalle?.niveles) ? detalle.niveles : null;
  if (niveles) entry.d = niveles;
  if (detalle && (detalle.suma || detalle.max)) entry.s = { suma: { ...(detalle.suma ?? {}) }, max: { ...(detalle.max ?? {}) } };
  const previous = old.mejor ?? null;
  const record = {
    mejor: better(def, previous, puntos),
    partidas: (old.partidas ?? 0) + 1,
    historial: [...wellFormedHistory(old.historial), entry].slice(-HISTORY),
  };
  if (niveles) {
    const before = Array.isArray(old.mejorDetalle) ? old.mejorDetalle : [];
    const n = Math.max(before.length, niveles.length);
    record.mejorDetalle = Array.from({ length: n }, (_, i) => better(def, before[i] ?? null, niveles[i] ?? null));
  } else if (old.mejorDetalle !== undefined) record.mejorDetalle = old.mejorDetalle;
  if (entry.s) {
    const suma = { ...(old.totales?.suma ?? {}) };
    const max = { ...(old.totales?.max ?? {}) };
    for (const [k, v] of Object.entries(entry.s.suma)) suma[k] = (suma[k] ?? 0) + v;
    for (const [k, v] of Object.entries(entry.s.max)) max[k] = Math.max(max[k] ?? v, v);
    record.totales = { suma, max };
  } else if (old.totales !== undefined) record.totales = old.totales;
  if (old.saldo !== undefined) record.saldo = old.saldo;
  return { record, esRecord: previous === null || record.mejor !== previous, entry };
}

const monotonic = () => (globalThis.performance ? globalThis.performance.now() : Date.now());

// deps: games (the definitions in menu order), loop ({runGame}), client (device client), config (the page's
// configuration owner: {load, patch}), timers ({setTimeout, clearTimeout}), now (monotonic ms), clock
// (wall-clock ms), log.
export function createGamesSession(deps) {
  const games = deps.games;
  const loop = deps.loop;
  const client = deps.client;
  const getConfig = () => deps.config.load();
  const setConfig = (patch) => deps.config.patch(patch);
  const timers = deps.timers ?? globalThis;
  const now = deps.now ?? monotonic;
  const clock = deps.clock ?? (() => Date.now());

  const state = { activo: false, titulo: '', juego: null, partida: null, solo: null };
  const listeners = new Set();
  let current = null;
  let entered = false;
  let holdUntil = -Infinity;
  let demo = null;
  let lastDemo = null;
  let scores = null;
  let scoresLoading = null;
  let saving = Promise.resolve();
  let wired = false;
  let closing = false; // the games were asked to close: no next screen starts
  let ended = null; // {promise, resolve} of the running session or demonstration

  const findGame = (id) => games.find((g) => g.id === id) ?? null;

  // Listeners take (name, payload); onGamesEvent(name, fn) listens to one event with fn(payload).
  function onGamesEvent(nameOrListener, listener) {
    const fn = typeof nameOrListener === 'function'
      ? nameOrListener
      : (name, payload) => {
        if (name === nameOrListener) listener(payload);
      };
    const entry = { fn };
    listeners.add(entry);
    return () => listeners.delete(entry);
  }

  function emit(name, payload) {
    for (const entry of [...listeners]) {
      try {
        entry.fn(name, payload);
      } catch (err) {
        deps.log?.warn?.('[juegos]', err);
      }
    }
  }

  // --- scores

  async function loadScores() {
    if (scores) return scores;
    if (!scoresLoading) {
      scoresLoading = Promise.resolve()
        .then(() => getConfig())
        .then((config) => {
          const j = config?.juegos;
          if (!j || typeof j !== 'object' || Array.isArray(j)) return {};
          return Object.fromEntries(Object.entries(j).map(([id, record]) => [id, readRecord(record)]));
        }, () => ({}))
        .then((loaded) => {
          scores = loaded;
          return scores;
        });
    }
    return scoresLoading;
  }

  const scoreOf = (id) => scores?.[id] ?? null;

  async function saveScore(id, record) {
    await loadScores();
    scores[id] = record;
    await setConfig({ juegos: { [id]: record } });
  }

  async function recordScore(def, puntos, detalle, { recordFlag = true } = {}) {
    await loadScores();
    await saving;
    const old = scoreOf(def.id);
    const { record, esRecord, entry } = nextScoreRecord(def, old, puntos, detalle, clock());
    try {
      await saveScore(def.id, record);
    } catch {
      emit('error', 'No se pudo guardar la puntuación');
    }
    const flag = recordFlag && esRecord && (old?.partidas ?? 0) > 0;
    emit('partida', { juego: def, puntos, record: flag, partidas: record.partidas, stats: entry.s ?? null });
    return { record, flag };
  }

  function keepBalance(def, { saldo, pico }) {
    saving = saving.then(async () => {
      await loadScores();
      const old = scoreOf(def.id) ?? { mejor: null, partidas: 0, historial: [] };
      const record = { ...old, saldo, mejor: old.mejor === null || old.mejor === undefined || pico > old.mejor ? pico : old.mejor };
      try {
        await saveScore(def.id, record);
      } catch {
        emit('error', 'No se pudo guardar el saldo');
      }
    });
  }

  // --- one screen of the session

  function runScreen(def, contexto, { titulo = def.nombre, juego = null, bot, auto, pausaFinal = 0 } = {}) {
    state.titulo = titulo;
    state.juego = juego;
    state.partida = null;
    emit('estado');
    const handle = loop.runGame(def, {
      contexto,
      bot,
      auto,
      pausaFinal,
      alEntrar: (instance) => {
        entered = true;
        state.partida = instance;
        emit('estado');
      },
    });
    current = handle;
    return handle;
  }

  async function playGame(def) {
    if (!def.persistente) return runScreen(def, {}, { juego: def.id, pausaFinal: END_PICTURE_MS }).resultado;
    await loadScores();
    const stored = scoreOf(def.id)?.saldo;
    let instance = null;
    const handle = runScreen(def, {
      saldo: typeof stored === 'number' ? stored : undefined,
      progreso: (p) => keepBalance(def, p),
    }, { juego: def.id });
    const result = await handle.resultado;
    instance = state.partida;
    if ((instance?.manos ?? 0) > 0) await recordScore(def, result.puntos, result.detalle, { recordFlag: false });
    return { ...result, sinFinal: true };
  }

  // The menu → game → final screen flow; answers the last reason.
  async function flow(def, first = null) {
    let last = null;
    let pending = first;
    for (;;) {
      if (closing) return 'cancelado';
      if (!def) {
        const r = await runScreen(MENU, { juegos: games, ahora: now }, { titulo: MENU.nombre }).resultado;
        last = r.motivo;
        if (r.motivo !== 'fin' || r.valor?.accion !== 'jugar') return last;
        def = findGame(r.valor.id);
        if (!def) return last;
      }
      let r;
      let finalContext;
      if (pending) {
        r = pending;
        pending = null;
        await loadScores();
        const stored = scoreOf(def.id);
        finalContext = {
          juego: def,
          textoPuntos: formatScore(def.unidad, r.puntos, true),
          textoMejor: formatScore(def.unidad, stored?.mejor ?? null, true),
          estadoPuntos: formatScore(def.unidad, r.puntos),
          estadoMejor: formatScore(def.unidad, stored?.mejor ?? null),
          partidas: stored?.partidas ?? 0,
          record: false,
        };
      } else {
        r = await playGame(def);
      }
      last = r.motivo;
      if (r.motivo === 'salir') {
        def = null;
        continue;
      }
      if (r.motivo !== 'fin' || r.sinFinal) return last;
      if (r.corte) {
        // the game was over when something else ended it: its score is kept, no final screen follows
        if (!finalContext) await recordScore(def, r.puntos, r.detalle);
        return r.corte;
      }
      if (!finalContext) {
        const { record, flag } = await recordScore(def, r.puntos, r.detalle);
        finalContext = {
          juego: def,
          textoPuntos: formatScore(def.unidad, r.puntos, true),
          textoMejor: formatScore(def.unidad, record.mejor, true),
          estadoPuntos: formatScore(def.unidad, r.puntos),
          estadoMejor: formatScore(def.unidad, record.mejor),
          partidas: record.partidas,
          record: flag,
        };
      }
      if (closing) return 'cancelado';
      const f = await runScreen(FINAL, { ...finalContext, ahora: now }, { titulo: FINAL.nombre, juego: def.id }).resultado;
      last = f.motivo;
      if (f.motivo === 'salir' || (f.motivo === 'fin' && f.valor === 'menu')) {
        def = null;
        continue;
      }
      if (f.motivo !== 'fin' || f.valor !== 'otra') return last;
    }
  }

  function finish() {
    closing = false;
    state.activo = false;
    state.titulo = '';
    state.juego = null;
    state.partida = null;
    state.solo = null;
    current = null;
    demo = null;
    if (entered) holdUntil = now() + HOLD_BACK_MS;
    const done = ended;
    ended = null;
    emit('estado');
    done?.resolve();
  }

  function begin() {
    let resolve;
    const promise = new Promise((r) => {
      resolve = r;
    });
    ended = { promise, resolve };
    closing = false;
  }

  function leaveGameMode(last) {
    if (QUIET_REASONS.has(last)) return;
    Promise.resolve().then(() => client.stopGame()).catch(() => {});
  }

  async function runSession(def, first) {
    let last = null;
    try {
      last = await flow(def, first);
    } catch (err) {
      // a refusal of the very first screen leaves the device as it was
      if (entered) leaveGameMode(null);
      finish();
      throw err;
    }
    leaveGameMode(last);
    finish();
  }

  async function openGames({ juegoId } = {}) {
    if (state.activo) return;
    begin();
    state.activo = true;
    entered = false;
    await runSession(juegoId ? findGame(juegoId) : null, null);
  }

  // Ends the session or demonstration as the player's "Cerrar juegos" does; answers when it has ended (the
  // keyboard told to leave its game mode, a finished game's score kept).
  function closeGames() {
    if (!state.activo || !ended) return Promise.resolve();
    const done = ended.promise;
    closing = true;
    current?.cancelar();
    return done;
  }

  function requestGames({ pedido = false } = {}) {
    if (state.activo) return;
    if (!pedido && now() < holdUntil) return;
    openGames({}).catch((err) => emit('error', err?.message ?? String(err)));
  }

  // --- demonstration

  async function startDemo() {
    if (state.activo) return false;
    const rotation = DEMO_ROTATION.filter((id) => findGame(id)?.bot);
    if (!rotation.length) return false;
    const id = rotation[(rotation.indexOf(lastDemo) + 1) % rotation.length];
    lastDemo = id;
    const def = findGame(id);
    begin();
    state.activo = true;
    state.solo = def.nombre;
    entered = false;
    const run = { handle: null, tomado: false, timer: null };
    demo = run;
    const handle = runScreen(def, {}, { juego: def.id, bot: def.bot, auto: true, pausaFinal: END_PICTURE_MS });
    run.handle = handle;
    run.timer = timers.setTimeout(() => handle.cancelar(), DEMO_MAX_MS);
    let result;
    try {
      result = await handle.resultado;
    } catch {
      timers.clearTimeout(run.timer);
      finish();
      return false;
    }
    timers.clearTimeout(run.timer);
    if (!run.tomado) {
      state.solo = null;
      leaveGameMode(result.corte ?? result.motivo);
      finish();
      return true;
    }
    demo = null;
    if (result.motivo === 'fin' || result.motivo === 'salir') {
      try {
        await runSession(result.motivo === 'fin' ? def : null, result.motivo === 'fin' ? result : null);
      } catch (err) {
        emit('error', err?.message ?? String(err));
      }
      return true;
    }
    leaveGameMode(result.motivo);
    finish();
    return true;
  }

  function handOverDemo() {
    if (!demo || demo.tomado) return;
    demo.tomado = true;
    timers.clearTimeout(demo.timer);
    demo.handle?.soltarBot();
    state.solo = null;
    emit('estado');
  }

  // --- automatic opening

  function wireGameAutoStart() {
    if (wired) return;
    wired = true;
    const onLine = (line) => {
      if (line === 'GAME:OPEN') requestGames({ pedido: true });
      else if (line === 'STATE:MODE:GAME') requestGames({ pedido: false });
    };
    const askState = () => timers.setTimeout(() => client.sendRaw('GET_STATE'), GET_STATE_DELAY_MS);
    client.onDeviceEvent('telemetry', onLine);
    client.onDeviceEvent('response', onLine);
    client.onDeviceEvent('connected', (info) => {
      if (info?.mode === 'GAME') requestGames({ pedido: false });
      askState();
    });
    if (client.isConnected()) askState();
  }

  return {
    games,
    findGame,
    openGames,
    closeGames,
    requestGames,
    startDemo,
    handOverDemo,
    soloGame: () => state.solo,
    onGamesEvent,
    gamesState: () => state,
    gamesActive: () => state.activo,
    loadScores,
    scoreOf,
    saveScore,
    recordScore,
    formatScore,
    wireGameAutoStart,
  };
}
