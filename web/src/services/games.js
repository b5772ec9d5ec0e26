// The games engine as the live view and the connection's device notices use it.
export function createGames() {
  const listeners = new Map();

  function onGamesEvent(name, listener) {
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }

  return {
    onGamesEvent,
    // The game the engine plays by itself in the device's demonstration, or null.
    soloGame: () => null,
    startDemo: async () => {},
    handOverDemo() {},
  };
}
