// The games engine as the live view and the connection's device notices use it.
const listeners = new Map();

export function onGamesEvent(name, listener) {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(listener);
  return () => set.delete(listener);
}

// The game the engine plays by itself in the device's demonstration, or null.
export function soloGame() {
  return null;
}

export async function startDemo() {}

export function handOverDemo() {}
