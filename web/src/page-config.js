// The page's one owner of the configuration document. Every part of the interface reads the configuration
// here and writes its own keys as patches; the host stores each patch with the same merge as below.
//
// `createPageConfig(bridge)` takes the host bridge (or a function answering it) and answers
// { load(), get(), patch(obj), subscribe(fn) }:
// - load() reads the stored document from the host (a fresh read each time) and answers it;
// - get() answers the last document read or patched, without asking the host;
// - patch(obj) merges obj into that document, tells the subscribers, and answers the host's write;
// - subscribe(fn) calls fn(document) after every load and patch; answers a function that stops it;
// - onNotice(fn) calls fn(text) with what the host says once about the stored document (found damaged and
//   replaced); a notice that came before anyone listened is given to the first listener.

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Keys whose object values replace the stored one instead of merging into it.
export const REPLACED_KEYS = Object.freeze(['deviceMirror', 'deviceMirrors']);

// The key of a loaded document that carries the host's notice; it is never part of the document.
export const NOTICE_KEY = 'avisoConfiguracion';

// Objects merge key by key; other values, and the keys above, replace.
export function mergeConfig(base, patch) {
  const result = isObject(base) ? { ...base } : {};
  if (!isObject(patch)) return result;
  for (const [key, value] of Object.entries(patch)) {
    result[key] = isObject(value) && !REPLACED_KEYS.includes(key) ? mergeConfig(result[key], value) : value;
  }
  return result;
}

export function createPageConfig(bridge) {
  const bridgeOf = typeof bridge === 'function' ? bridge : () => bridge;
  const listeners = new Set();
  const noticeListeners = new Set();
  const unheardNotices = [];
  let current = {};

  function tellNotice(text) {
    if (noticeListeners.size === 0) {
      unheardNotices.push(text);
      return;
    }
    for (const listener of [...noticeListeners]) {
      try {
        listener(text);
      } catch (err) {
        console.error('[config] error en un aviso:', err);
      }
    }
  }

  function notify() {
    for (const listener of [...listeners]) {
      try {
        listener(current);
      } catch (err) {
        console.error('[config] error en un suscriptor:', err);
      }
    }
  }

  async function load() {
    const host = bridgeOf();
    if (typeof host?.getConfig !== 'function') throw new Error('El programa no guarda configuración');
    const stored = await host.getConfig();
    current = isObject(stored) ? stored : {};
    if (Object.hasOwn(current, NOTICE_KEY)) {
      const { [NOTICE_KEY]: notice, ...doc } = current;
      current = doc;
      if (typeof notice === 'string' && notice) tellNotice(notice);
    }
    notify();
    return current;
  }

  function patch(changes) {
    if (!isObject(changes)) return Promise.reject(new Error('La configuración se cambia con un objeto'));
    current = mergeConfig(current, changes);
    notify();
    try {
      const host = bridgeOf();
      if (typeof host?.setConfig !== 'function') throw new Error('El programa no guarda configuración');
      return Promise.resolve(host.setConfig(changes));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function subscribe(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  function onNotice(listener) {
    noticeListeners.add(listener);
    for (const text of unheardNotices.splice(0)) tellNotice(text);
    return () => noticeListeners.delete(listener);
  }

  return { load, get: () => current, patch, subscribe, onNotice };
}
