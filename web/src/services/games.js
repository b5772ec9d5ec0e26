// The games played on the keyboard's screens, as the page shell builds them: the game loop over the device
// client, and the session (menu, scores, demonstration) over the loop and the page's configuration.
import { GAMES } from '../games/catalog.js';
import { createGameLoop, createMetronome } from '../games/loop.js';
import { createGamesSession, formatScore } from '../games/session.js';

export { GAMES, formatScore };

// deps: client (the device client), config ({load, patch}: the page's configuration owner), timers, log,
// metronome, now.
export function createGames(deps = {}) {
  const { client } = deps;
  const loop = createGameLoop({ client, log: deps.log, metronome: deps.metronome ?? createMetronome(), now: deps.now });
  const session = createGamesSession({
    games: GAMES, loop, client, config: deps.config, timers: deps.timers, log: deps.log, now: deps.now,
  });
  return { ...session, loop };
}
