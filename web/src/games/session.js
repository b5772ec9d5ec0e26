// A games session on the keyboard: the menu, a game, its final screen, again or back to the menu; the scores
// kept in the configuration's "juegos"; the automatic opening when the device asks for the games; and the
// demonstration in which a bot plays alone until a person takes over.
import { FINAL, MENU } from './screens.js';

export const HISTORY = 30;
export const HOLD_BACK_MS = 2500;
export const GET_STATE_DELAY_MS = 1200;
export const DEMO_MAX_MS = 35000;
export const DEMO_ROTATION = Object.freeze(['topos', 'simon', 'sintoniza', 'reflejos', 'misil']);
const QUIET_REASONS = new Set(['menu', 'timeout', 'desconectado']);

// Score texts: the short form for the key screens, the long one for the page.
export function formatScore(unit, value, short = false) {
  if (value === null || value === undefined || Number.isNaN(Number(value))) return short ? '-' : '—';
  const n = Number(value);
  if (unit === 'reaccion') return `${Math.round(n)}${short ? 'ms' : ' ms'}`;
  if (unit === 'ms') return `${(n / 1000).toFixed(1)}${short ? 's' : ' s'}`;
  return String(Math.round(n));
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
    historial: [...(Array.isArray(old.historial) ? old.historial : []), entry].slice(-HISTORY),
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

// deps: games (the definitions in menu order), loop ({runGame}), client (device client), getConfig, setConfig,
// timers ({setTimeout, clearTimeout}), now (monotonic ms), clock (wall-clock ms), log.
export function createGamesSession(deps) {
  const games = deps.games;
  const loop = deps.loop;
  const client = deps.client;
  const getConfig = deps.getConfig ?? (() => globalThis.window?.dalu?.getConfig?.());
  const setConfig = deps.setConfig ?? ((patch) => globalThis.window?.dalu?.setConfig?.(patch));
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
          return j && typeof j === 'object' && !Array.isArray(j) ? { ...j } : {};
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

  function runScreen(def, contexto, { titulo = def.nombre, juego = null, bot, auto } = {}) {
    state.titulo = titulo;
    state.juego = juego;
    state.partida = null;
    emit('estado');
    const handle = loop.runGame(def, {
      contexto,
      bot,
      auto,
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
    if (!def.persistente) return runScreen(def, {}, { juego: def.id }).resultado;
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
      if (!finalContext) {
        const { record, flag } = await recordScore(def, r.puntos, r.detalle);
        finalContext = {
          juego: def,
          textoPuntos: formatScore(def.unidad, r.puntos, true),
          textoMejor: formatScore(def.unidad, record.mejor, true),
          partidas: record.partidas,
          record: flag,
        };
      }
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
    state.activo = false;
    state.titulo = '';
    state.juego = null;
    state.partida = null;
    state.solo = null;
    current = null;
    demo = null;
    if (entered) holdUntil = now() + HOLD_BACK_MS;
    emit('estado');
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
    state.activo = true;
    entered = false;
    await runSession(juegoId ? findGame(juegoId) : null, null);
  }

  function closeGames() {
    current?.cancelar();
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
    state.activo = true;
    state.solo = def.nombre;
    entered = false;
    const run = { handle: null, tomado: false, timer: null };
    demo = run;
    const handle = runScreen(def, {}, { juego: def.id, bot: def.bot, auto: true });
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
      leaveGameMode(result.motivo);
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
