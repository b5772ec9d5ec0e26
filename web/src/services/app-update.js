// The application's update state as the backend reports it ({status, version, newVersion, percent, error}).
// bridge: the host bridge (its `updater` member, when the host has one).
export function createAppUpdate(bridge) {
  const listeners = new Set();
  let state = { status: 'idle' };
  let started = false;

  function publish(next) {
    if (!next || typeof next !== 'object') return;
    state = { ...next };
    for (const listener of [...listeners]) listener(state);
  }

  function onAppUpdateState(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  function startAppUpdateState() {
    if (started) return;
    started = true;
    const updater = bridge?.updater;
    if (!updater) {
      publish({ status: 'dev' });
      return;
    }
    updater.onState?.((s) => publish(s));
    Promise.resolve(updater.get?.()).then(publish, () => {});
  }

  async function installAppUpdate() {
    return bridge?.updater?.install?.();
  }

  return { onAppUpdateState, appUpdateState: () => state, startAppUpdateState, installAppUpdate };
}
