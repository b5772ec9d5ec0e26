// The games played on the keyboard's screens, as the page shell builds them: the game loop over the device
// client, and the session (menu, scores, demonstration) over the loop and the page's configuration.
import { GAMES } from '../games/catalog.js';
import { createGameLoop, createMetronome } from '../games/loop.js';
import { createGamesSession, formatScore } from '../games/session.js';

export { GAMES, formatScore };

// deps: client (the device client), config ({load, patch}: the page's configuration owner; without it the host
// bridge's getConfig/setConfig), bridge, timers, log, metronome, now.
export function createGames(deps = {}) {
  const { client } = deps;
  const loop = createGameLoop({ client, log: deps.log, metronome: deps.metronome ?? createMetronome(), now: deps.now });
  const bridge = () => (typeof deps.bridge === 'function' ? deps.bridge() : deps.bridge ?? globalThis.window?.dalu);
  const getConfig = deps.config ? () => deps.config.load() : () => bridge()?.getConfig?.();
  const setConfig = deps.config ? (patch) => deps.config.patch(patch) : (patch) => bridge()?.setConfig?.(patch);
  const session = createGamesSession({
    games: GAMES, loop, client, getConfig, setConfig, timers: deps.timers, log: deps.log, now: deps.now,
  });
  return { ...session, loop };
}

// The page's games, once the page shell has made them; the live view and the connection start-up call these.
let installed = null;

export function installGames(games) {
  installed = games;
  return games;
}

export function onGamesEvent(name, listener) {
  if (!installed) return () => {};
  return installed.onGamesEvent(name, listener);
}

export const soloGame = () => installed?.soloGame() ?? null;
export const startDemo = async () => (installed ? installed.startDemo() : false);
export const handOverDemo = () => installed?.handOverDemo();
