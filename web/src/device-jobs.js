// One job at a time on the device in use.
//
// A job is a run of many lines written to the device: filming mode switched on or off, a restore, a template
// install, a profile archived or brought back, a factory reset, a firmware update, the macros brought up to
// date, a change of device. While one runs it holds the device: another asked for meanwhile is refused at once
// with a text naming the one running ("Espera a que termine de restaurarse la copia"), or, when asked to wait,
// runs whole once the device is free. The lines of two jobs never mix. A job lets go of the device when it
// ends, whichever way, and when its device goes: what it still sends then fails with the link, and the next
// device starts free. A job of the page's own, not asked for by the user (the macros brought up to date at
// connection), is waited for rather than named in a refusal: what the user asks for meanwhile runs after it.
//
// `createDeviceJobs(deps)`: session() answers the device session in use ({ended, onEnd(fn)}: the connection's);
// tell(text) shows a refusal to the user.

// What `run` answers for a job it did not run.
export const REFUSED = Symbol('refused');

// What each job is called in the text that refuses another: "Espera a que termine " and this.
export const JOB = Object.freeze({
  filmingOn: 'de activarse el modo grabación',
  filmingOff: 'de desactivarse el modo grabación',
  restore: 'de restaurarse la copia',
  factoryReset: 'la restauración de los valores de fábrica',
  template: 'de añadirse el perfil de la biblioteca',
  archive: 'de desactivarse el perfil',
  unarchive: 'de activarse el perfil desactivado',
  discardArchived: 'de eliminarse el perfil desactivado',
  menuKnob: 'el cambio del mando de menú en todos los perfiles',
  firmware: 'la actualización del firmware',
  macros: 'la puesta al día de las macros',
  deviceSwitch: 'el cambio de aparato',
});

export const waitText = (what) => `Espera a que termine ${what}`;

// For a module made on its own, without the page's holder: its jobs run as they are asked for.
export const UNHELD = Object.freeze({ run: async (what, fn) => fn(), busy: () => null, refuse: () => false, onFree: () => () => {} });

export function createDeviceJobs(deps = {}) {
  const session = deps.session ?? (() => null);
  const tell = deps.tell ?? (() => {});
  // {what, background, over: a promise settled when the device is let go}
  let current = null;
  const freeListeners = new Set();

  // The job holding the device: {what, text, background}, or null.
  function busy() {
    return current ? { what: current.what, text: waitText(current.what), background: current.background } : null;
  }

  // For a job about to be asked for (before its confirmation, say): true, after telling why, while another
  // holds the device (one of the page's own is waited for instead).
  function refuse({ quiet = false } = {}) {
    if (!current || current.background) return false;
    if (!quiet) tell(waitText(current.what));
    return true;
  }

  // Runs fn() as the job `what` holding the device, and answers what fn answers. While another job holds it the
  // job is refused (told, unless quiet) and REFUSED answered; with wait, or while the one holding it is of the
  // page's own (background), it waits for the device instead, and is dropped (REFUSED) should the device it was
  // asked for go meanwhile.
  async function run(what, fn, { wait = false, quiet = false, background = false } = {}) {
    const own = session();
    while (current) {
      if (!wait && !current.background) {
        if (!quiet) tell(waitText(current.what));
        return REFUSED;
      }
      await current.over;
      if (own?.ended) return REFUSED;
    }
    let letGo = () => {};
    const job = { what, background, over: new Promise((resolve) => { letGo = resolve; }) };
    const release = () => {
      if (current !== job) return;
      current = null;
      letGo();
      for (const fn of [...freeListeners]) {
        try {
          fn();
        } catch {
          // one listener's fault is not the holder's
        }
      }
    };
    current = job;
    const off = typeof own?.onEnd === 'function' ? own.onEnd(release) : () => {};
    try {
      return await fn();
    } finally {
      off();
      release();
    }
  }

  // fn() each time a job lets go of the device; answers the function that stops it.
  function onFree(fn) {
    freeListeners.add(fn);
    return () => freeListeners.delete(fn);
  }

  return { run, busy, refuse, onFree };
}
