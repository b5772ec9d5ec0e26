// The application's update state as the backend reports it ({status, version, newVersion, percent, error}).
const listeners = new Set();
let state = { status: 'idle' };
let started = false;

const bridge = () => globalThis.window?.dalu;

function publish(next) {
  if (!next || typeof next !== 'object') return;
  state = { ...next };
  for (const listener of [...listeners]) listener(state);
}

export function onAppUpdateState(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function appUpdateState() {
  return state;
}

export function startAppUpdateState() {
  if (started) return;
  started = true;
  const updater = bridge()?.updater;
  if (!updater) {
    publish({ status: 'dev' });
    return;
  }
  updater.onState?.((s) => publish(s));
  Promise.resolve(updater.get?.()).then(publish, () => {});
}

export async function installAppUpdate() {
  return bridge()?.updater?.install?.();
}
