// The page's one owner of the configuration document. Every part of the interface reads the configuration
// here and writes its own keys as patches; the host stores each patch with the same merge as below.
//
// `createPageConfig(bridge)` takes the host bridge (or a function answering it) and answers
// { load(), get(), patch(obj), subscribe(fn) }:
// - load() reads the stored document from the host (a fresh read each time) and answers it;
// - get() answers the last document read or patched, without asking the host;
// - patch(obj) merges obj into that document, tells the subscribers, and answers the host's write; a write the
//   host refuses takes its keys back to what they were (those not changed since), and the first refusal after a
//   kept write is told once as a notice, with the host's reason;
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
  // Whether the last write was refused (and told).
  let refused = false;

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

  // The patch `changes` that made `after` out of `before` was not stored: each of its keys that still holds what it
  // set goes back, and the refusal is told unless the one before it was.
  function refusedWrite(changes, before, after, err) {
    let undone = false;
    for (const key of Object.keys(changes)) {
      if (current[key] !== after[key]) continue;
      undone = true;
      if (Object.hasOwn(before, key)) current = { ...current, [key]: before[key] };
      else {
        const { [key]: _dropped, ...rest } = current;
        current = rest;
      }
    }
    if (undone) notify();
    if (refused) return;
    refused = true;
    const why = String(err?.message ?? err ?? '').trim() || 'no se pudo guardar la configuración';
    tellNotice(`${why.charAt(0).toUpperCase()}${why.slice(1)}. Mientras no se pueda guardar, Teko no conserva en el PC `
      + 'los ajustes, la copia de tu teclado ni la nota de los cambios que aún no están guardados en el teclado.');
  }

  function patch(changes) {
    if (!isObject(changes)) return Promise.reject(new Error('La configuración se cambia con un objeto'));
    const before = current;
    current = mergeConfig(current, changes);
    const after = current;
    notify();
    let write;
    try {
      const host = bridgeOf();
      if (typeof host?.setConfig !== 'function') throw new Error('El programa no guarda configuración');
      write = Promise.resolve(host.setConfig(changes));
    } catch (err) {
      write = Promise.reject(err);
    }
    return write.then((stored) => {
      refused = false;
      return stored;
    }, (err) => {
      refusedWrite(changes, before, after, err);
      throw err;
    });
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
