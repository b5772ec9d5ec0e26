// The device link of the browser edition over the browser's serial interface: one port at a time. It probes
// the port with "ACK" until the device sends its identification line, hands every other line on as "data",
// notices the port going away and keeps looking for one every 3 s.
//
// Each granted port of the keyboard's vendor id gets a name, "web-<load>-<n>", the first time the link sees it,
// and keeps it for the page's life; no other port ever gets it. <load> is drawn at random for each load of the
// page (see newLoadId), so no other tab, and no later load of this one, ever gives that name to any port: what
// the page keeps under a name is reached only by the keyboard that got it. A port that is plugged back in is a
// new port to the browser, and gets a new name.
//
// While a port is open here the tab holds a Web Lock named after its place among the granted ports of the
// vendor id and its name ("dalu-webgui:puerto:<place>:<name>"): a tab that cannot open a port learns so whether
// another tab of the edition has one, and a tab looking for a port tries first the ports at places no other tab
// holds (the place is the one thing every tab sees alike; the lock follows it when ports come and go).
//
// `createWebSerialLink(deps)`; deps: serial (navigator.serial, or null without one), getConfig(),
// notify(text, kind, ms) (a message on the page), log, timers {setTimeout}, locks (navigator.locks, or null),
// beforeStart(name) (awaited once a port is open, before anything is read from it; name: the port's), load
// (this load's id; by default a new one).

export const VENDOR_ID = 0xcafe;
export const BAUD_RATE = 115200;
export const BUFFER_SIZE = 16384;
export const PROBE_ATTEMPTS = 5;
export const RETRY_MS = 3000;
export const probeWaitMs = (attempt) => 400 + 200 * attempt;

export const BUSY_PORT_TEXT = 'No se pudo abrir el puerto. Si tienes Teko de escritorio abierta, ciérrala: solo un programa puede usar el teclado a la vez.';
export const BUSY_IN_TAB_TEXT = 'No se pudo abrir el puerto: Teko está abierta en otra pestaña de este navegador y está usando el teclado. Ciérrala (o, si no es eso, cierra Teko de escritorio): solo un programa puede usar el teclado a la vez.';
export const PORT_LOCK_PREFIX = 'dalu-webgui:puerto:';
export const WRITE_FAILED_NOTICE = 'Se ha perdido la escritura en el puerto: volviendo a abrirlo…';
export const PENDING_MACROS_TEXT = 'Las macros de este aparato aún no se han guardado en él: vuelve a intentarlo en un momento';
export const EVENT_NAMES = Object.freeze(['connected', 'disconnected', 'data', 'error', 'searching', 'devices']);

// A new load's id: a few random letters and digits.
export function newLoadId() {
  const bytes = new Uint8Array(6);
  if (globalThis.crypto?.getRandomValues) globalThis.crypto.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return [...bytes].map((b) => (b % 36).toString(36)).join('');
}

// The load that gave a port its name, or null for a name of another form.
export function loadOfName(name) {
  return /^web-([0-9a-z]+)-\d+$/.exec(String(name ?? ''))?.[1] ?? null;
}

export const portLockName = (place, name) => `${PORT_LOCK_PREFIX}${place}:${name}`;

// The place a port lock names, or null.
export function placeOfLock(lockName) {
  const text = String(lockName ?? '');
  if (!text.startsWith(PORT_LOCK_PREFIX)) return null;
  const place = Number.parseInt(text.slice(PORT_LOCK_PREFIX.length), 10);
  return Number.isInteger(place) ? place : null;
}

// The port name a port lock names, or null.
export function nameOfLock(lockName) {
  const text = String(lockName ?? '');
  if (!text.startsWith(PORT_LOCK_PREFIX)) return null;
  const rest = text.slice(PORT_LOCK_PREFIX.length);
  const colon = rest.indexOf(':');
  return colon >= 0 && rest.slice(colon + 1) !== '' ? rest.slice(colon + 1) : null;
}

// The names of the ports that tabs of the edition (this one too) hold open now, from their locks; `locks`:
// navigator.locks, or null (none then).
export async function heldPortNames(locks) {
  if (typeof locks?.query !== 'function') return [];
  const { held = [] } = await locks.query();
  return held.map((lock) => nameOfLock(lock?.name)).filter((name) => name !== null);
}

const messageOf = (err) => (err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err));

// The browser's serial errors, in English, as the page says them: by their text, else by their name; any other
// keeps its own text.
const PORT_ERROR_TEXTS = new Map([
  ['The device has been lost.', 'el aparato se ha desconectado.'],
  ['Failed to open serial port.', 'el sistema no deja abrirlo.'],
  ['The port is already open.', 'ya está abierto.'],
  ['The port is already closed.', 'ya está cerrado.'],
]);
const PORT_ERROR_NAMES = new Map([
  ['BufferOverrunError', 'se han perdido datos (el búfer de lectura se llenó).'],
  ['BreakError', 'la línea serie recibió una señal de corte.'],
  ['FramingError', 'error de trama en la línea serie.'],
  ['ParityError', 'error de paridad en la línea serie.'],
]);
export function portErrorText(err) {
  const text = messageOf(err);
  return PORT_ERROR_TEXTS.get(text) ?? PORT_ERROR_NAMES.get(err?.name) ?? text;
}

// The information object of an identification line ("DALU…:key=value:…"), or null for any other line.
export function parseIdentification(line, port) {
  const raw = String(line).trim();
  if (!raw.startsWith('DALU')) return null;
  const pieces = raw.split(':');
  const info = { device: pieces[0] || 'DALU_V4', raw, port };
  for (const piece of pieces) {
    const eq = piece.indexOf('=');
    if (eq < 0) continue;
    const name = piece.slice(0, eq).toLowerCase();
    if (name === '__proto__') continue;
    info[name] = piece.slice(eq + 1).split('=')[0];
  }
  return info;
}

// Splits a byte stream into trimmed, non-empty text lines; a character cut between two reads survives.
export function createLineReader() {
  const decoder = new TextDecoder('utf-8');
  let tail = '';
  return (bytes) => {
    tail += decoder.decode(bytes, { stream: true });
    const pieces = tail.split('\n');
    tail = pieces.pop();
    return pieces.map((p) => p.trim()).filter((p) => p !== '');
  };
}

const vendorOf = (port) => {
  try {
    return port?.getInfo?.()?.usbVendorId ?? null;
  } catch {
    return null;
  }
};

export function createWebSerialLink(deps = {}) {
  const serial = deps.serial ?? null;
  const log = deps.log ?? console;
  const timers = deps.timers ?? globalThis;
  const notify = deps.notify ?? ((text) => log.warn(text));
  const getConfig = deps.getConfig ?? (() => ({}));
  const locks = deps.locks ?? null;
  const beforeStart = deps.beforeStart ?? (() => {});
  const load = String(deps.load ?? newLoadId());
  const encoder = new TextEncoder();
  const wait = (ms) => new Promise((resolve) => timers.setTimeout(resolve, ms));

  const listeners = new Map(EVENT_NAMES.map((name) => [name, new Set()]));
  let port = null;
  let portName = null;
  let writer = null;
  let reader = null;
  let readDone = null;
  let info = null;
  let connected = false;
  let searching = false;
  let retryTimer = null;
  let opening = false;
  let closing = false;
  let preferred = null;
  let subscribed = false;
  let heldLock = null; // {name, place, release, granted}
  const names = new WeakMap(); // port -> its name
  let namesGiven = 0;

  function on(name, listener) {
    listeners.get(name)?.add(listener);
  }

  function emit(name, payload) {
    for (const listener of [...(listeners.get(name) ?? [])]) {
      try {
        listener(payload);
      } catch (err) {
        log.error(`[web] oyente de ${name}:`, err);
      }
    }
  }

  async function grantedPorts() {
    return serial ? [...(await serial.getPorts())] : [];
  }

  function nameOf(p) {
    if (!names.has(p)) names.set(p, `web-${load}-${namesGiven++}`);
    return names.get(p);
  }

  // The ports of the keyboard's vendor id among `ports`, each named (those not seen before, in this order).
  function ofVendor(ports) {
    const ours = ports.filter((p) => vendorOf(p) === VENDOR_ID);
    ours.forEach(nameOf);
    return ours;
  }

  async function vendorPorts() {
    return ofVendor(await grantedPorts());
  }

  async function listDevices() {
    if (!serial) return [];
    const ports = await vendorPorts();
    return ports.map((p) => {
      const live = p === port && connected;
      return {
        port: nameOf(p),
        serial: null,
        fw: live ? info?.fw ?? null : null,
        device: live ? info?.device ?? null : null,
        active: live,
      };
    });
  }

  function emitDevices() {
    return listDevices().catch(() => []).then((list) => emit('devices', list));
  }

  // --- lines from the device

  function handleLine(line) {
    const parsed = parseIdentification(line, portName);
    if (!parsed) {
      emit('data', line);
      return;
    }
    const same = connected && info?.raw === parsed.raw;
    info = parsed;
    connected = true;
    searching = false;
    if (!same) {
      emit('connected', parsed);
      emitDevices();
    }
  }

  async function readLoop(from) {
    const r = from.readable.getReader();
    reader = r;
    const lines = createLineReader();
    try {
      for (;;) {
        const { value, done } = await r.read();
        if (done) break;
        if (value) for (const line of lines(value)) handleLine(line);
      }
    } catch (err) {
      if (!closing) log.warn('[web] la lectura del puerto se ha cortado:', messageOf(err));
    } finally {
      try {
        r.releaseLock();
      } catch {
        // already released
      }
      if (reader === r) reader = null;
    }
    if (!closing && from === port) await losePort();
  }

  // --- writing

  // A write that fails leaves the port's stream errored for good: every later write would fail too. The
  // writer is released and the port reopened, as after a loss, and the page is told.
  async function writeBytes(bytes) {
    const w = writer;
    try {
      await w.write(bytes);
    } catch (err) {
      const text = `No se pudo escribir en el puerto: ${portErrorText(err)}`;
      emit('error', text);
      if (w === writer && port) reopenAfterWriteFailure();
      throw new Error(text);
    }
  }

  async function reopenAfterWriteFailure() {
    const target = port;
    notify(WRITE_FAILED_NOTICE, 'error', 6000);
    await losePort();
    if (connected || !target) return;
    try {
      await openPort(target);
    } catch {
      // the retry timer that the loss started goes on looking
    }
  }

  // Writes one text line; a write that fails is reported ("error") and fails the call, so that a request
  // waiting for its reply fails at once instead of at its time-out.
  async function sendCommand(text) {
    if (!writer) return undefined;
    const s = String(text);
    await writeBytes(encoder.encode(s.endsWith('\n') ? s : `${s}\n`));
    return undefined;
  }

  async function sendBytes(bytes) {
    if (!writer) return false;
    try {
      await writeBytes(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes));
      return true;
    } catch {
      return false;
    }
  }

  // --- the lock that tells other tabs this one has the port (and at which place among the vendor ports)

  function holdPortLock(name, place) {
    dropPortLock();
    if (typeof locks?.request !== 'function') return;
    let release;
    const kept = new Promise((resolve) => {
      release = resolve;
    });
    const mine = { name: portLockName(place, name), place, release, granted: false };
    heldLock = mine;
    Promise.resolve()
      .then(() => locks.request(mine.name, { ifAvailable: true }, (lock) => {
        if (!lock || heldLock !== mine) return undefined;
        mine.granted = true;
        return kept;
      }))
      .catch(() => {});
  }

  function dropPortLock() {
    heldLock?.release();
    heldLock = null;
  }

  // A port plugged in or out before the one in use moves it to another place: the lock follows it.
  async function movePortLock() {
    if (!heldLock || !port) return;
    const place = (await vendorPorts().catch(() => [])).indexOf(port);
    if (place >= 0 && heldLock && place !== heldLock.place) holdPortLock(portName, place);
  }

  // The port locks other tabs of the edition hold.
  async function locksOfOtherTabs() {
    if (typeof locks?.query !== 'function') return [];
    try {
      const { held = [] } = await locks.query();
      const own = heldLock?.granted ? heldLock.name : null;
      return held.map((lock) => String(lock?.name ?? '')).filter((name) => name.startsWith(PORT_LOCK_PREFIX) && name !== own);
    } catch {
      return [];
    }
  }

  // Whether another tab of the edition holds a port (a failed open is then most likely its doing).
  async function portHeldByAnotherTab() {
    return (await locksOfOtherTabs()).length > 0;
  }

  // --- opening, closing, losing

  function releaseWriter() {
    const w = writer;
    writer = null;
    try {
      w?.releaseLock();
    } catch {
      // nothing to release
    }
  }

  async function closePort(p) {
    try {
      await p?.close();
    } catch {
      // already closed or gone
    }
  }

  async function openPort(target) {
    if (opening) return false;
    opening = true;
    try {
      await target.open({ baudRate: BAUD_RATE, bufferSize: BUFFER_SIZE });
      try {
        await target.setSignals({ dataTerminalReady: true, requestToSend: true });
      } catch {
        // a port without these lines still works
      }
      const place = (await vendorPorts().catch(() => [])).indexOf(target);
      const name = nameOf(target);
      try {
        await beforeStart(name);
      } catch (err) {
        log.warn('[web] antes de empezar con el puerto:', messageOf(err));
      }
      port = target;
      portName = name;
      holdPortLock(portName, place);
      writer = target.writable.getWriter();
      closing = false;
      readDone = readLoop(target);
      for (let attempt = 0; attempt < PROBE_ATTEMPTS && !connected && port === target; attempt++) {
        if (writer) await writeBytes(encoder.encode('ACK\n')).catch(() => {});
        await wait(probeWaitMs(attempt));
      }
      if (!connected && port === target) {
        closing = true;
        await stopReading();
        releaseWriter();
        await closePort(target);
        dropPortLock();
        port = null;
        closing = false;
      }
      return connected && port === target;
    } finally {
      opening = false;
    }
  }

  async function stopReading() {
    try {
      await reader?.cancel();
    } catch {
      // the loop ends anyway
    }
    try {
      await readDone;
    } catch {
      // its end is all that matters
    }
  }

  async function losePort() {
    if (!connected && !port) return;
    const lost = port;
    connected = false;
    info = null;
    port = null;
    if (reader) await stopReading();
    releaseWriter();
    await closePort(lost);
    dropPortLock();
    emit('disconnected');
    emitDevices();
    startRetrying();
  }

  // Closes the port on purpose; the device counts as lost (so the interface hears "disconnected").
  async function closeCurrent() {
    closing = true;
    try {
      await stopReading();
      await losePort();
    } finally {
      closing = false;
    }
  }

  // Every 3 s, until a device identifies, the port to use is looked for and opened.
  function startRetrying() {
    if (retryTimer !== null) return;
    searching = true;
    emit('searching');
    const tick = async () => {
      if (connected) {
        retryTimer = null;
        return;
      }
      retryTimer = timers.setTimeout(tick, RETRY_MS);
      await openFirstAvailable().catch(() => false);
    };
    retryTimer = timers.setTimeout(tick, RETRY_MS);
  }

  // The ports to try, in order: the one last chosen, then the others of the vendor id (without any, the first
  // granted port); those at a place another tab holds come last (tried all the same: a place is only as sure as
  // the lock that names it is fresh).
  async function portsToTry() {
    const all = await grantedPorts();
    const ours = ofVendor(all);
    const usable = ours.length > 0 ? ours : all.slice(0, 1);
    const ordered = preferred && all.includes(preferred) ? [preferred, ...usable.filter((p) => p !== preferred)] : usable;
    const held = new Set((await locksOfOtherTabs()).map(placeOfLock));
    const free = ordered.filter((p) => !held.has(ours.indexOf(p)));
    return [...free, ...ordered.filter((p) => !free.includes(p))];
  }

  // Opens the first port that opens and identifies; answers whether one did (null: there is no port to try).
  // A port that fails to open (held by another tab or program, or gone) leaves the next one to be tried.
  async function openFirstAvailable() {
    const ports = await portsToTry();
    if (ports.length === 0) return null;
    let failure = null;
    for (const p of ports) {
      if (connected || opening) break;
      try {
        if (await openPort(p)) return true;
      } catch (err) {
        failure = err;
      }
    }
    if (failure && !connected) throw failure;
    return connected;
  }

  function subscribe() {
    if (subscribed) return;
    subscribed = true;
    serial.addEventListener('disconnect', (event) => {
      if (event.target === port && port) losePort();
      else emitDevices().then(movePortLock);
    });
    serial.addEventListener('connect', (event) => {
      const p = event.target;
      if (!connected && vendorOf(p) === VENDOR_ID) openPort(p).catch(() => {});
      emitDevices().then(movePortLock);
    });
  }

  // The first connection attempt at start-up (and `reconnect` after closing the port).
  async function connect() {
    if (!serial) return false;
    subscribe();
    let ok = false;
    try {
      ok = await openFirstAvailable();
    } catch (err) {
      log.warn('[web] no se pudo abrir el puerto:', messageOf(err));
    }
    if (ok === null) return false;
    if (!ok) startRetrying();
    return ok;
  }

  async function reconnect() {
    if (port) await closeCurrent();
    return connect();
  }

  // The port chooser, filtered to the keyboard's vendor id; the chosen port is opened.
  async function requestPort() {
    if (!serial) return false;
    subscribe();
    let chosen;
    try {
      chosen = await serial.requestPort({ filters: [{ usbVendorId: VENDOR_ID }] });
    } catch {
      return false;
    }
    try {
      const ok = await openPort(chosen);
      if (ok) preferred = chosen;
      return ok;
    } catch (err) {
      const busy = err?.name === 'NetworkError';
      const text = busy ? ((await portHeldByAnotherTab()) ? BUSY_IN_TAB_TEXT : BUSY_PORT_TEXT) : `No se pudo abrir el puerto: ${portErrorText(err)}`;
      emit('error', text);
      return false;
    }
  }

  async function selectDevice(name) {
    const list = await listDevices().catch(() => []);
    if (list.some((d) => d.port === name && d.active)) return true;
    if (getConfig()?.macroStore?.pending) {
      notify(PENDING_MACROS_TEXT, 'error', 6000);
      return false;
    }
    const target = (await vendorPorts()).find((p) => nameOf(p) === String(name));
    if (!target) return false;
    if (target === port && connected) return true;
    preferred = target;
    await closeCurrent();
    let ok = false;
    try {
      ok = await openPort(target);
    } catch {
      ok = false;
    }
    return ok;
  }

  return {
    on,
    connect,
    reconnect,
    requestPort,
    selectDevice,
    listDevices: () => listDevices(),
    sendCommand,
    sendBytes,
    getDeviceInfo: () => info,
    getStatus: () => (connected ? 'connected' : searching ? 'searching' : 'disconnected'),
    hasSerial: () => !!serial,
  };
}
