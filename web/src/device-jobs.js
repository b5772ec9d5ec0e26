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
// A job whose device goes while it runs is cut short: the device is let go at once, but until the code of a
// job that writes the device has ended nothing is sent to any device (what it would still write is not the next
// device's), and one that leaves its work half done in the device's memory is told to whoever listens (onCut),
// with what the user can do about it.
//
// A job that writes a device known by its USB serial number is noted in the page's configuration, under
// "trabajoEnCurso" by that number ({que: what the job is called, salida: what the user can do}), before its first
// line, and taken away when it ends. Cut short by the device's going, its note stays until the device is back and
// told; the program ended in the middle of one (killed, a crash, a power cut), the note is what the device's next
// start-up tells. A device known by its port alone (the browser's names last one page load, and a port may hold
// another device next time) gets no note: nothing would surely be that device's later. A restore keeps its own
// record.
//
// `createDeviceJobs(deps)`: session() answers the device session in use ({info, key, ended, onEnd(fn)}: the
// connection's); tell(text) shows a refusal to the user; config (the page's configuration: patch) keeps the notes.
import { deviceWords } from './features.js';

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
  startup: 'de prepararse el aparato recién conectado',
  backup: 'de guardarse la copia',
});

// The jobs that write the device's memory, and what the user can do when one was cut short. The others leave
// nothing to tell: filming mode finishes by itself at the next connection, and a device switch, the firmware,
// the macros brought up to date and the start-up write nothing that stays half done.
const WAY_OUT = new Map([
  [JOB.restore, 'Puedes volver a restaurar la copia en Ajustes, con «Volver a restaurarla».'],
  [JOB.factoryReset, 'Vuelve a restaurar los valores de fábrica para tenerlos enteros.'],
  [JOB.template, 'Si hay un perfil nuevo al final de la lista, bórralo o vuelve a añadirlo desde la biblioteca.'],
  [JOB.archive, 'Revisa la lista de perfiles y la de perfiles desactivados.'],
  [JOB.unarchive, 'Revisa la lista de perfiles y la de perfiles desactivados.'],
  [JOB.discardArchived, 'Revisa la lista de perfiles desactivados.'],
  [JOB.menuKnob, 'Vuelve a elegir el mando de menú para que quede igual en todos los perfiles.'],
]);

// The jobs whose code, cut short, may still write: until it has ended nothing is sent to any device. The others
// are cut short by design (the firmware restarts the device, a switch leaves it) and wait for what comes next.
const WRITERS = new Set([...WAY_OUT.keys(), JOB.filmingOn, JOB.filmingOff, JOB.macros]);

// The notice for a device back after the job `what` was cut short by its going; `way`: what the user can do.
export function cutText(what, info, way = WAY_OUT.get(what)) {
  const w = deviceWords(info);
  return `${w.El} se desconectó antes de que terminara ${what}: lo que se llegó a escribir puede haber quedado a medias.` +
    `${way ? ` ${way}` : ''}`;
}

// The notice for a device, still connected, that stopped answering before the job `what` had ended: what it holds
// now is not known to the page.
export function unansweredText(what, info, way = WAY_OUT.get(what)) {
  const w = deviceWords(info);
  return `${w.El} dejó de responder antes de que terminara ${what}: lo que se llegó a escribir puede haber quedado a medias.` +
    `${way ? ` ${way}` : ''}`;
}

// The notice for a device whose job `what` was cut short by the program's end (its note read at the next start).
export function closedText(what, info, way = WAY_OUT.get(what)) {
  const w = deviceWords(info);
  return `La app Teko se cerró antes de que terminara ${what}: lo que se llegó a escribir ${w.en} puede haber quedado a medias.` +
    `${way ? ` ${way}` : ''}`;
}

export const waitText = (what) => `Espera a que termine ${what}`;

// What a job asked for says while it waits for the job `what` to let go of the device.
export const waitingText = (what) => `Esperando a que termine ${what}…`;

// The configuration key of the notes of the jobs writing a device: serial number → {que, salida}.
export const JOB_RECORD_KEY = 'trabajoEnCurso';

// The notice a note `{que, salida, desconectado}` left in the configuration gives for the device `info`, or null
// for one that is not a note: a note marked `desconectado` is of a job cut by the device's going, any other of a
// job the program's end cut.
export function noteText(note, info) {
  if (!note || typeof note !== 'object' || typeof note.que !== 'string' || note.que === '') return null;
  const text = note.desconectado === true ? cutText : closedText;
  return text(note.que, info, typeof note.salida === 'string' && note.salida !== '' ? note.salida : undefined);
}

// For a module made on its own, without the page's holder: its jobs run as they are asked for.
export const UNHELD = Object.freeze({
  run: async (what, fn) => fn(), busy: () => null, refuse: () => false, onFree: () => () => {}, onHeld: () => () => {},
  onCut: () => () => {},
  settled: async () => {}, gate: () => null,
});

export function createDeviceJobs(deps = {}) {
  const session = deps.session ?? (() => null);
  const tell = deps.tell ?? (() => {});
  const config = deps.config ?? null;
  const log = deps.log ?? console;
  // {what, background, over: a promise settled when the device is let go}
  let current = null;
  const freeListeners = new Set();
  const heldListeners = new Set();
  const cutListeners = new Set();
  // Jobs cut short whose code still runs: {info (of the device that went), over (settled when it ends)}.
  const cutRunning = new Set();
  // The notes' writes, one after another, so that a job's note never lands before the previous one's removal.
  let notes = Promise.resolve();

  // Writes the note of the device `key` (null takes it away); answers whether the configuration kept it.
  function writeNote(key, value) {
    const written = notes.then(() => config.patch({ [JOB_RECORD_KEY]: { [key]: value } })).then(() => true, (err) => {
      log.warn?.('[trabajos] no se pudo anotar el trabajo en la configuración:', err?.message ?? err);
      return false;
    });
    notes = written;
    return written;
  }

  // The key the job `what` of the session `own` is noted under, or null when it gets no note.
  function noteKey(own, what) {
    if (!config || !own || !WAY_OUT.has(what) || what === JOB.restore) return null;
    const key = own.key;
    return typeof key === 'string' && key !== '' && key !== own.info?.port ? key : null;
  }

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

  // Runs fn(inside) as the job `what` holding the device, and answers what fn answers. While another job holds
  // it the job is refused (told, unless quiet) and REFUSED answered; with wait, or while the one holding it is of
  // the page's own (background), it waits for the device instead, and is dropped (REFUSED) should the device it
  // was asked for go meanwhile. `inside.run(what, fn)` runs a job within this one's hold (named in refusals while
  // it runs), for a job that hands part of its work to another. opts.way: what the user can do should the job be
  // cut short (its own words instead of the table's); `inside.way(text)` changes it as the job goes (what it has
  // written so far calls for other words), and answers once its note says so. opts.waiting(what): called with the
  // name of the job holding the device each time the job starts waiting for it (to say what it waits for).
  async function run(what, fn, { wait = false, quiet = false, background = false, way, waiting } = {}) {
    const own = session();
    while (current) {
      if (!wait && !current.background) {
        if (!quiet) tell(waitText(current.what));
        return REFUSED;
      }
      waiting?.(current.what);
      await current.over;
      if (own?.ended) return REFUSED;
    }
    let letGo = () => {};
    const job = { what, background, over: new Promise((resolve) => { letGo = resolve; }) };
    const release = () => {
      if (current !== job) return;
      current = null;
      letGo();
      tellAll(freeListeners);
    };
    let ended = () => {};
    const cut = { info: own?.info ?? null, over: new Promise((resolve) => { ended = resolve; }) };
    let wasCut = false;
    const cutShort = () => {
      if (current !== job) return;
      wasCut = true;
      // named as it is now: a job run within another's hold is the one cut
      const now = job.what;
      if (WRITERS.has(now)) cutRunning.add(cut);
      release();
      if (!WAY_OUT.has(now)) return;
      if (noted) writeNote(key, { que: what, salida: way ?? WAY_OUT.get(what), desconectado: true });
      const text = cutText(now, own?.info, (now === what ? way : undefined) ?? WAY_OUT.get(now));
      for (const fn of [...cutListeners]) {
        try {
          fn(text, own);
        } catch {
          // one listener's fault is not the holder's
        }
      }
    };
    const inside = {
      async run(inner, innerFn) {
        const outer = job.what;
        job.what = inner;
        tellAll(heldListeners);
        try {
          return await innerFn();
        } finally {
          job.what = outer;
          if (current === job) tellAll(heldListeners);
        }
      },
      async way(text) {
        way = text;
        if (noted && !wasCut) await writeNote(key, { que: what, salida: text });
      },
    };
    current = job;
    tellAll(heldListeners);
    // Noted before its first line; a device gone meanwhile is sent nothing of it.
    const key = noteKey(own, what);
    const noted = key !== null && (await writeNote(key, { que: what, salida: way ?? WAY_OUT.get(what) }));
    if (key !== null && own.ended) {
      if (noted) writeNote(key, null);
      release();
      return REFUSED;
    }
    const off = typeof own?.onEnd === 'function' ? own.onEnd(cutShort) : () => {};
    try {
      return await fn(inside);
    } finally {
      off();
      release();
      cutRunning.delete(cut);
      ended();
      // A job cut short keeps its note for its device's return; one that ended is said so before it answers.
      if (noted && !wasCut) await writeNote(key, null);
    }
  }

  // fn() each time a job lets go of the device; answers the function that stops it.
  function onFree(fn) {
    freeListeners.add(fn);
    return () => freeListeners.delete(fn);
  }

  // fn() each time a job takes the device, or one holding it hands it to a job within its hold and back; answers
  // the function that stops it.
  function onHeld(fn) {
    heldListeners.add(fn);
    return () => heldListeners.delete(fn);
  }

  function tellAll(listeners) {
    for (const fn of [...listeners]) {
      try {
        fn();
      } catch {
        // one listener's fault is not the holder's
      }
    }
  }

  // fn(text, session) each time a job writing the device is cut short by its going: text is the notice for the
  // device's return; answers the function that stops it.
  function onCut(fn) {
    cutListeners.add(fn);
    return () => cutListeners.delete(fn);
  }

  // Settled once no job cut short still runs.
  async function settled() {
    while (cutRunning.size) await Promise.race([...cutRunning].map((c) => c.over));
  }

  // While a job cut short still runs, the text that refuses any line to a device (its device is gone); else null.
  function gate() {
    const [cut] = cutRunning;
    return cut ? deviceWords(cut.info).gone : null;
  }

  return { run, busy, refuse, onFree, onHeld, onCut, settled, gate };
}
