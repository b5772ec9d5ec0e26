// Client of the device protocol: the device event bus, the connection state, the request queue that
// pairs reply lines with waiting requests, one wrapper per device command with its reply parser, the
// chunked key-screen icon upload, and the connection routing that feeds all of it from the host
// bridge (`window.dalu`).
//
// `createDeviceClient({ bridge })` builds a client over a host bridge; the page shell makes the page's one
// client and hands it to the modules that talk to the device.

import { hasScreens, deviceWords } from './features.js';
import { bytesToHex, hexToBytes } from './hex.js';
import { profileReader, ICON_BYTES, PROFILE_ICON_SLOT } from './profile-model.js';
import { elapsedSince } from './wall-clock.js';

export const DEFAULT_TIMEOUT_MS = 4000;
export const NOT_CONNECTED_TEXT = 'Conecta el Dalu para poder editar la configuración';
export const LINE_BREAK_TEXT = 'El texto para el teclado no puede llevar saltos de línea';
export const ICON_CHUNK_BYTES = 90;
export const ICON_CHUNK_ATTEMPTS = 3;
export const STATUS_POLL_INTERVAL_MS = 2000;
// A request's timer that fires this much later than it was set for tells that the program was stopped
// meanwhile (suspended, stalled): the request's wait starts over, so that only time the program was running to
// hear the answer counts.
export const LATE_TIMER_MS = 1000;

// The animation groups of SET_ANIMSPEED in the device's order (0-4: menu and SUPER, page carousel, submenu,
// profile change, fade) and their base speeds: the value a device with a scaled setting (identification
// "animspeed=1") takes at 100 %, and the speed, in percent of the natural one, the interface draws them at.
export const ANIM_SPEED_GROUPS = Object.freeze(['menu', 'carousel', 'submenu', 'profile', 'fade']);
export const ANIM_SPEED_BASE = Object.freeze({ menu: 200, carousel: 65, submenu: 200, profile: 140, fade: 100 });

// ---------------------------------------------------------------------------------------------
// Small helpers shared by the wrappers and parsers

const startsWith = (prefix) => (line) => line.startsWith(prefix);
const equals = (text) => (line) => line === text;
const isError = startsWith('ERR:');
const either = (a, b) => (line) => a(line) || b(line);
const bit = (on) => (on ? 1 : 0);

function int10(text) {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? null : n;
}

// True when a text would leave the device's one-line command (a CR or LF starts a second command).
export function hasLineBreak(text) {
  return /[\r\n]/.test(String(text));
}

// The text with every run of line breaks turned into one blank, for flows that must write a text
// coming from a file, a backup, a template or a paste even when it carries line breaks.
export function lineSafeText(text) {
  return String(text ?? '').replace(/[\r\n]+/g, ' ');
}

const utf8 = new TextEncoder();

// The text's whole characters from its start while their UTF-8 encoding fits `max` bytes: the device counts
// names and labels in bytes.
export function cutToBytes(text, max) {
  let out = '';
  let bytes = 0;
  for (const ch of String(text ?? '')) {
    bytes += utf8.encode(ch).length;
    if (bytes > max) break;
    out += ch;
  }
  return out;
}

// A write the device answered with an "ERR:" line: the message says, in the user's words, what it refused;
// `reply` keeps the device's line.
export class DeviceRefusal extends Error {
  constructor(device, what, reply) {
    super(`${device} ha rechazado ${what} (${reply})`);
    this.name = 'DeviceRefusal';
    this.reply = reply;
  }
}

const ANIM_SPEED_WORDS = ['del menú', 'del carrusel de páginas', 'del submenú', 'del cambio de perfil', 'del fundido'];

function toError(err) {
  if (err instanceof Error) return err;
  return new Error(typeof err === 'string' ? err : String(err?.message ?? err));
}

// A request that waited for a device that went: named as the device going, in the device's words.
export class DeviceGone extends Error {
  constructor(info, text = deviceWords(info).gone) {
    super(text);
    this.name = 'DeviceGone';
  }
}

// Whether a request failed after its line went to the device, with no answer: the device's going or silence.
// A write that failed so may have reached the device's memory all the same.
export const unanswered = (err) => err?.unanswered === true;

// The failure of a request whose line was sent and never answered (see unanswered).
function noAnswer(err) {
  err.unanswered = true;
  return err;
}

// SET_ANIMSPEED value for a percentage (50-150) on this device.
export function animSpeedValue(info, group, percent) {
  if (String(info?.animspeed ?? '') !== '1') return percent;
  const base = ANIM_SPEED_BASE[ANIM_SPEED_GROUPS[group]] ?? 100;
  return Math.min(255, Math.max(25, Math.round((base * percent) / 100)));
}


// ---------------------------------------------------------------------------------------------
// Reply parsers

const STATE_PREFIXES = [
  'STATE:PROFILE:', 'STATE:PROFILES:', 'STATE:TIMEOUT:', 'STATE:MENUKEY:', 'STATE:ROTINV:', 'STATE:HAPTIC:',
  'STATE:HAPLEVEL:', 'STATE:MENUENC:', 'STATE:INTRO:', 'STATE:HELP:', 'STATE:DEMO:', 'STATE:ANIMSPEED:',
  'STATE:MODE:', 'STATE:SUPER:', 'STATE:PAGE:', 'SCROLL:OK:',
];

const SINGLE_NUMBER_STATE = {
  'STATE:PROFILE:': 'profile',
  'STATE:TIMEOUT:': 'timeout',
  'STATE:MENUKEY:': 'menuKeyMode',
  'STATE:ROTINV:': 'rotInvert',
  'STATE:HAPTIC:': 'haptic',
  'STATE:HAPLEVEL:': 'hapticLevel',
  'STATE:MENUENC:': 'menuEncoder',
  'STATE:INTRO:': 'intro',
};

// Adds one GET_STATE line to a `DeviceState` record; answers whether the line belongs to the reply.
export function collectStateLine(state, line) {
  const prefix = STATE_PREFIXES.find((p) => line.startsWith(p));
  if (!prefix) return false;
  const fields = line.slice(prefix.length).split(':');
  const setNumber = (name, text) => {
    const n = int10(text);
    if (n !== null) state[name] = n;
  };
  if (prefix in SINGLE_NUMBER_STATE) {
    setNumber(SINGLE_NUMBER_STATE[prefix], fields[0]);
    return true;
  }
  switch (prefix) {
    case 'STATE:PROFILES:':
      setNumber('profileCount', fields[0]);
      setNumber('maxProfiles', fields[1]);
      break;
    case 'STATE:HELP:':
      setNumber('helpExit', fields[0]);
      state.helpActive = fields[1] === '1';
      break;
    case 'STATE:DEMO:':
      setNumber('demoAuto', fields[0]);
      state.demoActive = fields[1] === '1';
      break;
    case 'STATE:ANIMSPEED:': {
      const [menu, carousel, submenu, profile, fade] = fields.map(int10);
      state.animSpeed = { menu, carousel, submenu, profile, fade };
      break;
    }
    case 'STATE:MODE:':
      state.mode = fields.join(':');
      break;
    case 'STATE:SUPER:':
      state.superActive = fields[0] === '1';
      break;
    case 'STATE:PAGE:':
      state.pageIdx = int10(fields[0]) || 0;
      state.pageCount = int10(fields[1]) || 1;
      state.maxPages = int10(fields[2]) || 1;
      break;
    case 'SCROLL:OK:': {
      const [detents, invert, hires, hiresPan] = fields.map(int10);
      state.scroll = { detentsPerRev: detents ?? 0, invert: !!invert, hires: !!hires, hiresPan: !!hiresPan };
      break;
    }
  }
  return true;
}

// Adds one GET_HASH line to a `HashReport`; answers whether the line belongs to the reply.
export function collectHashLine(report, line) {
  if (line.startsWith('HASH:PROFILES:')) {
    report.count = int10(line.slice(14)) ?? 0;
    return true;
  }
  if (line.startsWith('HASH:P:')) {
    const rest = line.slice(7);
    const sep = rest.indexOf(':');
    const i = int10(sep < 0 ? '' : rest.slice(0, sep));
    if (i !== null && i >= 0) report.per[i] = rest.slice(sep + 1);
    return true;
  }
  if (line.startsWith('HASH:ALL:')) {
    report.all = line.slice(9);
    return true;
  }
  return false;
}

// readable: whether the three fields were numbers (the others read as 0, which is no store of 0 bytes).
export function parseStoreInfo(line) {
  const [len, crc, max] = line.slice(12).split(':');
  const crcValue = Number.parseInt(crc, 16);
  return {
    len: int10(len) ?? 0,
    crc: Number.isNaN(crcValue) ? 0 : crcValue >>> 0,
    max: int10(max) ?? 0,
    readable: int10(len) !== null && !Number.isNaN(crcValue) && int10(max) !== null,
  };
}

export function parseScreenReinit(line) {
  const [list = '', complete] = line.slice(15).split(':');
  return {
    porPantalla: list === '' ? [] : list.split(',').map((n) => int10(n) ?? 0),
    completos: int10(complete) ?? 0,
  };
}

// Collector of icon data lines "<prefix><offset>:<hex>" into a 360-byte buffer.
function iconReader(prefix) {
  const buffer = new Uint8Array(ICON_BYTES);
  let lines = 0;
  return {
    collect(line) {
      if (!line.startsWith(prefix)) return false;
      const rest = line.slice(prefix.length);
      if (rest === 'END' || rest === 'NONE') return false;
      const sep = rest.indexOf(':');
      if (sep < 0) return false;
      const offset = int10(rest.slice(0, sep)) ?? 0;
      const data = hexToBytes(rest.slice(sep + 1));
      for (let i = 0; i < data.length && offset + i < ICON_BYTES; i++) {
        if (offset + i >= 0) buffer[offset + i] = data[i];
      }
      lines++;
      return true;
    },
    done: either(equals(`${prefix}END`), equals(`${prefix}NONE`)),
    result: () => (lines > 0 ? buffer : null),
  };
}

// ---------------------------------------------------------------------------------------------
// The client

export function createDeviceClient(options = {}) {
  const bridgeOf = typeof options.bridge === 'function' ? options.bridge : () => options.bridge;
  const now = options.now ?? (() => Date.now());
  // Monotonic milliseconds, for the requests' time-outs.
  const clock = options.clock ?? (() => globalThis.performance?.now?.() ?? Date.now());

  const listeners = new Map();
  const queue = [];
  let connected = false;
  let connectedInfo = null;
  let connectionKey = null;
  let lastPoll = -Infinity;
  let routingStarted = false;
  let pageRouter = null;
  // A text refusing every request while the page holds the device back from everyone, else null.
  let gate = () => null;

  // --- event bus

  function onDeviceEvent(name, listener) {
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }

  function emitDeviceEvent(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    // each listener on its own: one that throws must not keep the event from the others
    for (const listener of [...set]) {
      try {
        listener(payload);
      } catch (err) {
        (options.log ?? console).warn?.(`[conexión] un oyente de "${name}" ha fallado:`, err);
      }
    }
  }

  // --- request queue

  function settle(entry, ok, value) {
    const at = queue.indexOf(entry);
    if (at >= 0) queue.splice(at, 1);
    clearTimeout(entry.timer);
    if (ok) entry.resolve(value);
    else entry.reject(value);
  }

  function complete(entry, line) {
    settle(entry, true, entry.hasResult ? entry.result : line);
  }

  // Hands a line to the bridge; raises "tx". Answers the bridge call's outcome as a promise.
  function sendStep(command) {
    let call;
    try {
      const bridge = bridgeOf();
      if (!bridge || typeof bridge.sendCommand !== 'function') throw new Error('No hay puente con el programa');
      call = Promise.resolve(bridge.sendCommand(command));
    } catch (err) {
      call = Promise.reject(err);
    }
    emitDeviceEvent('tx', command);
    return call;
  }

  // A request whose time has run out: the bridge is asked once more (its answer comes after whatever it had
  // already sent, so a reply waiting to be delivered is read first). Still unanswered, it fails: with the device's
  // going when the bridge has no device any more, else with no answer.
  async function expire(entry, info) {
    let status = null;
    try {
      status = await bridgeOf()?.getStatus?.();
    } catch {
      status = null;
    }
    if (!queue.includes(entry)) return;
    const gone = typeof status === 'string' && status !== 'connected';
    settle(entry, false, noAnswer(gone ? new DeviceGone(info) : new Error(`Sin respuesta a "${entry.command}"`)));
  }

  // The entry's time-out, on the monotonic clock (see LATE_TIMER_MS).
  function startTimer(entry, ms) {
    const info = connectedInfo;
    const arm = () => {
      const start = clock();
      entry.timer = setTimeout(() => {
        entry.timer = null;
        if (!queue.includes(entry)) return;
        if (clock() - start > ms + LATE_TIMER_MS) arm();
        else expire(entry, info);
      }, ms);
    };
    arm();
  }

  function request(command, opts = {}) {
    command = String(command);
    const held = gate();
    if (held) return Promise.reject(new DeviceGone(null, held));
    if (!connected) return Promise.reject(new Error(NOT_CONNECTED_TEXT));
    if (hasLineBreak(command)) return Promise.reject(new Error(LINE_BREAK_TEXT));
    if (!opts.match) {
      sendStep(command).catch(() => {});
      return Promise.resolve(null);
    }
    return new Promise((resolve, reject) => {
      const entry = {
        command,
        match: opts.match,
        collect: opts.collect ?? null,
        // A write names what it writes; any "ERR:" line is then its refusal.
        fail: opts.fail ?? (opts.what ? isError : null),
        what: opts.what ?? null,
        hasResult: Object.hasOwn(opts, 'result'),
        result: opts.result,
        resolve,
        reject,
        timer: null,
      };
      queue.push(entry);
      startTimer(entry, opts.timeout ?? DEFAULT_TIMEOUT_MS);
      sendStep(command).catch((err) => {
        if (queue.includes(entry)) settle(entry, false, toError(err));
      });
    });
  }

  function failure(entry, line) {
    return entry.what ? new DeviceRefusal(deviceWords(connectedInfo).El, entry.what, line) : new Error(line);
  }

  function offerLine(line) {
    if (line.startsWith('ERR:')) {
      const oldest = queue[0];
      if (!oldest) return false;
      if (oldest.match(line)) {
        complete(oldest, line);
        return true;
      }
      if (oldest.fail && oldest.fail(line)) {
        settle(oldest, false, failure(oldest, line));
        return true;
      }
      return false;
    }
    for (let i = 0; i < queue.length; i++) {
      const entry = queue[i];
      if (entry.collect && entry.collect(line)) return true;
      if (entry.match(line)) {
        complete(entry, line);
        return true;
      }
      if (i === 0 && entry.fail && entry.fail(line)) {
        settle(entry, false, failure(entry, line));
        return true;
      }
    }
    return false;
  }

  function pendingCount() {
    return queue.length;
  }

  // Sends a line without waiting for a reply and without looking at the connection flag.
  // A line that carries a line break is refused (answers false); bridge failures are swallowed.
  function sendRaw(command) {
    command = String(command);
    if (hasLineBreak(command)) return false;
    sendStep(command).catch(() => {});
    return true;
  }

  function sendFrame(bytes) {
    if (!connected) return false;
    try {
      Promise.resolve(bridgeOf().sendBytes(bytes)).catch(() => {});
    } catch {
      // fire and forget
    }
    return true;
  }

  function gameShow() {
    if (!connected) return false;
    try {
      Promise.resolve(bridgeOf().sendCommand('GAME_SHOW')).catch(() => {});
    } catch {
      // fire and forget
    }
    return true;
  }

  const listDevices = () => bridgeOf().listDevices();
  // Another device chosen for use raises "select" with {port, answer} before the bridge is asked: answer is the
  // promise of the bridge's reply (true once the device is being taken into use).
  function selectDevice(port) {
    let reply = () => {};
    const answer = new Promise((resolve) => {
      reply = resolve;
    });
    emitDeviceEvent('select', { port, answer });
    reply(Promise.resolve().then(() => bridgeOf().selectDevice(port)));
    return answer;
  }

  // --- page routing

  function setPageRouter(router) {
    pageRouter = typeof router === 'function' ? router : null;
  }

  async function routeToPage(profile) {
    if (pageRouter) await pageRouter(profile);
  }

  // --- wrappers

  // Refuses a text argument that would break the one-line command.
  function checkText(text) {
    if (hasLineBreak(text)) throw new Error(LINE_BREAK_TEXT);
    return String(text ?? '');
  }

  // A write: fails at once on any "ERR:" line, naming `what` it writes.
  const write = (command, okPrefix, what, timeout = DEFAULT_TIMEOUT_MS) => request(command, {
    match: startsWith(okPrefix),
    what,
    timeout,
  });

  const setProfile = (p) => write(`SET_PROFILE:${p}`, 'PROFILE:OK:', `el cambio al perfil ${p + 1}`);
  const setScreenTimeout = (minutes) => write(`SET_TIMEOUT:${minutes}`, 'TIMEOUT:OK:', 'el tiempo de apagado de las pantallas');
  const setMenuKey = (mode) => write(`SET_MENUKEY:${mode}`, 'MENUKEY:OK:', 'el modo de la tecla de menú');
  const setRotInvert = (mask) => write(`SET_ROTINV:${mask}`, 'ROTINV:OK:', 'el sentido de los mandos');
  const setHaptic = (mask) => write(`SET_HAPTIC:${mask}`, 'HAPTIC:OK:', 'la vibración');
  const setHapticLevel = (level) => write(`SET_HAPLEVEL:${level}`, 'HAPLEVEL:OK:', 'la fuerza de la vibración');
  const setMenuEncoder = (knob) => write(`SET_MENUENC:${knob}`, 'MENUENC:OK:', 'el mando del menú');
  const setAnimSpeed = (group, value) => write(`SET_ANIMSPEED:${group}:${value}`, 'ANIMSPEED:OK:',
    `la velocidad de la animación ${ANIM_SPEED_WORDS[group] ?? group}`);
  const setIntro = (n) => write(`SET_INTRO:${n}`, 'INTRO:OK:', 'la animación de inicio');
  const playIntro = () => request('PLAY_INTRO', { match: equals('INTRO:PLAY:OK') });
  const setHelpOn = (on) => write(`HELP_ON:${bit(on)}`, 'HELP:ON:', on ? 'abrir la ayuda' : 'cerrar la ayuda');
  const setHelpExit = (seconds) => write(`SET_HELP:${seconds}`, 'HELP:OK:', 'el tiempo de la ayuda');
  const setDemo = (on) => write(`DEMO:${bit(on)}`, 'DEMO:OK:', on ? 'empezar la demostración' : 'parar la demostración');
  const setDemoAuto = (seconds) => write(`SET_DEMO:${seconds}`, 'DEMO:AUTO:', 'el arranque solo de la demostración');
  const setDemoBot = (on) => write(`DEMO:BOT:${bit(on)}`, 'DEMO:BOT:OK:', 'el jugador automático de la demostración');
  const startMirror = () => request('MIRROR:1', { match: startsWith('MIRROR:OK:') });
  const saveState = () => write('SAVE_STATE', 'SAVE:OK', 'guardar en su memoria', 8000);
  const resetDefaults = () => write('RESET_DEFAULTS', 'RESET:OK', 'volver a los valores de fábrica');

  async function reinitScreens() {
    const line = await request('OLED_REINIT', {
      match: startsWith('OLED_REINIT:OK:'),
      fail: equals('ERR:OLED_REINIT'),
    });
    return parseScreenReinit(line);
  }

  function startGame({ auto = false } = {}) {
    return request(auto ? 'GAME:1:AUTO' : 'GAME:1', {
      match: equals('GAME:OK:1'),
      fail: auto ? either(startsWith('ERR:GAME'), startsWith('ERR:DEMO')) : startsWith('ERR:GAME'),
      timeout: 3000,
    });
  }

  const stopGame = () => request('GAME:0', { match: equals('GAME:OK:0'), timeout: 2000 });

  async function setPageScroll(p, layer, detents, invert) {
    await routeToPage(p);
    return request(`SET_PSCROLL:${p}:${layer}:${detents}:${bit(invert)}`, {
      match: startsWith(`PSCROLL:OK:${p}:${layer}:`),
      what: `el desplazamiento ${layer + 1} del perfil ${p + 1}`,
    });
  }

  async function setLabel(p, slot, text) {
    const value = checkText(text);
    await routeToPage(p);
    return request(`SET_LABEL:${p}:${slot}:${value}`, {
      match: equals(`LABEL:OK:${p}:${slot}`),
      what: `la etiqueta ${slot + 1} del perfil ${p + 1}`,
    });
  }

  async function setKeymap(p, slot, modifier, keycode) {
    await routeToPage(p);
    return request(`SET_KEYMAP:${p}:${slot}:${modifier}:${keycode}`, {
      match: equals(`KEYMAP:OK:${p}:${slot}`),
      what: `la tecla ${slot + 1} del perfil ${p + 1}`,
    });
  }

  async function setRotary(p, slot, type, modifier, keycode) {
    await routeToPage(p);
    return request(`SET_ROTARY:${p}:${slot}:${type}:${modifier}:${keycode}`, {
      match: equals(`ROTARY:OK:${p}:${slot}`),
      what: `el mando ${slot + 1} del perfil ${p + 1}`,
    });
  }

  async function setProfileName(p, name) {
    const value = checkText(name);
    return request(`SET_NAME:${p}:${value}`, { match: equals(`NAME:OK:${p}`), what: `el nombre del perfil ${p + 1}` });
  }

  async function clearIcon(p, slot) {
    if (!hasScreens(connectedInfo)) return null;
    if (slot !== PROFILE_ICON_SLOT) await routeToPage(p);
    return request(`OLED_CLEAR:${p}:${slot}`, {
      match: startsWith(`OLED:CLEARED:${p}:`),
      what: slot === PROFILE_ICON_SLOT ? `borrar el icono del perfil ${p + 1}` : `borrar el icono ${slot + 1} del perfil ${p + 1}`,
    });
  }

  const setMacroStep = (m, step, type, a, b, repeat = 1, gap = 0) => request(
    `SET_MACRO_STEP:${m}:${step}:${type}:${a}:${b}:${repeat}:${gap}`,
    { match: equals(`MACRO:OK:${m}:${step}`), what: `el paso ${step + 1} de la macro ${m}` },
  );
  const truncateMacro = (m, length) => request(`MACRO_TRUNC:${m}:${length}`, {
    match: equals(`MACRO:TRUNC:OK:${m}:${length}`), what: `acortar la macro ${m}`,
  });
  const clearMacro = (m) => request(`MACRO_CLEAR:${m}`, { match: equals(`MACRO:CLEARED:${m}`), what: `borrar la macro ${m}` });

  function getMacro(m) {
    const steps = [];
    const prefix = `MACRO:${m}:STEP:`;
    return request(`GET_MACRO:${m}`, {
      collect(line) {
        if (!line.startsWith(prefix)) return false;
        const f = line.slice(prefix.length).split(':').map(int10);
        if (f.length < 6 || f.some((n) => n === null) || f[0] < 0) return false;
        const [i, type, a, b, repeat, gap] = f;
        steps[i] = { type, a, b, repeat, gap };
        return true;
      },
      match: either(equals(`MACRO:${m}:END`), isError),
      result: steps,
    });
  }

  // ADD_PROFILE, DUP_PROFILE, DEL_PROFILE: the index after the reply's last ":".
  async function profileOperation(command, okPrefix, what) {
    const line = await request(command, { match: startsWith(okPrefix), what, timeout: 6000 });
    return int10(line.slice(line.lastIndexOf(':') + 1));
  }

  const addProfile = () => profileOperation('ADD_PROFILE', 'PROFILE:ADDED:', 'un perfil nuevo');
  const duplicateProfile = (p) => profileOperation(`DUP_PROFILE:${p}`, 'PROFILE:ADDED:', `copiar el perfil ${p + 1}`);
  const deleteProfile = (p) => profileOperation(`DEL_PROFILE:${p}`, 'PROFILE:DELETED:', `borrar el perfil ${p + 1}`);

  // SET_PAGE, ADD_PAGE, DEL_PAGE: the reply line.
  const pageOperation = (command, okPrefix, what) => request(command, { match: startsWith(okPrefix), what });

  const setPage = (page) => pageOperation(`SET_PAGE:${page}`, 'PAGE:OK:', `el cambio a la página ${page + 1}`);
  const addPage = (p, copy = false) => pageOperation(`ADD_PAGE:${p}:${bit(copy)}`, 'PAGE:ADDED:', `una página nueva en el perfil ${p + 1}`);
  const deletePage = (p, page) => pageOperation(`DEL_PAGE:${p}:${page}`, 'PAGE:DELETED:', `borrar la página ${page + 1} del perfil ${p + 1}`);

  function getState() {
    const state = {};
    return request('GET_STATE', {
      collect: (line) => collectStateLine(state, line),
      match: equals('STATE:END'),
      result: state,
    });
  }

  async function getHashes() {
    const report = { count: 0, per: [], all: null };
    try {
      return await request('GET_HASH', {
        collect: (line) => collectHashLine(report, line),
        match: either(equals('HASH:END'), isError),
        result: report,
        timeout: 8000,
      });
    } catch {
      return null;
    }
  }

  // A refusal ("ERR:…") fails the read with the device's text at once.
  function readProfile(p) {
    const reader = profileReader(p);
    return request(`GET_PROFILE:${p}`, {
      collect: reader.collect,
      match: either(equals(reader.end), isError),
      timeout: 12000,
    }).then((line) => {
      if (typeof line === 'string' && line.startsWith('ERR:')) throw new Error(line.slice(4));
      return reader.finish();
    });
  }

  async function readIcon(p, slot) {
    if (slot !== PROFILE_ICON_SLOT) await routeToPage(p);
    const reader = iconReader(`OLEDDATA:${p}:${slot}:`);
    await request(`GET_OLED:${p}:${slot}`, { collect: reader.collect, match: reader.done, timeout: 6000 });
    return reader.result();
  }

  async function readPageIcon(p, page, slot) {
    const reader = iconReader(`OLEDDATA:${p}:P${page}:${slot}:`);
    await request(`GET_OLED_PG:${p}:${page}:${slot}`, {
      collect: reader.collect,
      match: either(reader.done, isError),
      timeout: 6000,
    });
    return reader.result();
  }

  // A store request; an error reply fails with the device's text without "ERR:", or, for a write (`what`),
  // as its refusal.
  async function storeRequest(command, prefix, timeout = DEFAULT_TIMEOUT_MS, what = null) {
    if (what) return request(command, { match: startsWith(prefix), what, timeout });
    const line = await request(command, { match: either(startsWith(prefix), isError), timeout });
    if (line.startsWith('ERR:')) throw new Error(line.slice(4));
    return line;
  }

  function byteStore(name, words) {
    return {
      info: async () => parseStoreInfo(await storeRequest(`${name}_INFO`, `${name}:INFO:`)),
      read: async (offset, length) => {
        const prefix = `${name}:DATA:${offset}:`;
        const line = await storeRequest(`${name}_GET:${offset}:${length}`, prefix);
        return hexToBytes(line.slice(prefix.length));
      },
      begin: (length, crc) => storeRequest(`${name}_BEGIN:${length}:${(crc >>> 0).toString(16)}`, `${name}:READY`, 15000,
        `empezar a escribir ${words} (${length} bytes)`),
      write: (offset, hex) => storeRequest(`${name}_DATA:${offset}:${hex}`, `${name}:ACK:`, DEFAULT_TIMEOUT_MS,
        `el byte ${offset} de ${words}`),
      end: () => storeRequest(`${name}_END`, `${name}:OK:`, 8000, `cerrar ${words}`),
    };
  }

  const macroStore = byteStore('MSTORE', 'las macros guardadas en el teclado');
  const profileStore = byteStore('PSTORE', 'los perfiles archivados');

  async function uploadIcon(profile, slot, bytes) {
    if (!hasScreens(connectedInfo)) return;
    if (slot !== PROFILE_ICON_SLOT) await routeToPage(profile);
    const data = Uint8Array.from(bytes);
    for (let offset = 0; offset < data.length; offset += ICON_CHUNK_BYTES) {
      const chunk = data.subarray(offset, offset + ICON_CHUNK_BYTES);
      const okPrefix = `OLED:OK:${profile}:${slot}:${offset}:`;
      const command = `OLED_CHUNK:${profile}:${slot}:${offset}:${bytesToHex(chunk)}`;
      const what = slot === PROFILE_ICON_SLOT ? `el icono del perfil ${profile + 1}` : `el icono ${slot + 1} del perfil ${profile + 1}`;
      // The chunk's own refusal may pass (the keyboard busy drawing): it is tried again. Any other ends the upload.
      const chunkRefusal = `ERR:OLED_CHUNK:${profile}:${slot}:${offset}`;
      let message = '';
      let done = false;
      for (let attempt = 1; attempt <= ICON_CHUNK_ATTEMPTS && !done; attempt++) {
        try {
          const line = await request(command, { match: startsWith(okPrefix), what });
          const written = int10(line.slice(okPrefix.length));
          if (written === chunk.length) done = true;
          else message = `el teclado escribió ${written ?? line.slice(okPrefix.length)} de ${chunk.length} bytes`;
        } catch (err) {
          if (err?.message === NOT_CONNECTED_TEXT || err instanceof DeviceGone) throw err;
          if (err instanceof DeviceRefusal && !err.reply.startsWith(chunkRefusal)) throw err;
          message = toError(err).message;
        }
      }
      if (!done) {
        throw new Error(`No se pudo subir el icono del hueco ${slot} (perfil ${profile}, byte ${offset}): ${message}`);
      }
    }
  }

  // --- connection routing

  // Every request still waiting fails with the device's going, the newest first.
  function dropPending(info = connectedInfo) {
    for (const entry of [...queue].reverse()) settle(entry, false, noAnswer(new DeviceGone(info)));
  }

  function markConnected(info) {
    const key = `${info?.port ?? ''}|${info?.raw ?? ''}`;
    if (connected && key === connectionKey) return;
    // Another port taking over: what the previous device was asked is not answered by this one.
    if (connected && (info?.port ?? null) !== (connectedInfo?.port ?? null)) dropPending();
    connectionKey = key;
    connected = true;
    connectedInfo = info ?? null;
    emitDeviceEvent('connected', info ?? {});
  }

  async function pollStatus() {
    const t = now();
    if (elapsedSince(lastPoll, t) < STATUS_POLL_INTERVAL_MS) return;
    lastPoll = t;
    try {
      const bridge = bridgeOf();
      const status = await bridge.getStatus();
      if (status === 'connected' && !connected) markConnected(await bridge.getDeviceInfo());
    } catch {
      // the next line or the next poll tries again
    }
  }

  function markDisconnected() {
    const info = connectedInfo;
    connected = false;
    connectionKey = null;
    connectedInfo = null;
    dropPending(info);
    emitDeviceEvent('disconnected');
  }

  // The path of every line the bridge reports.
  function routeLine(line) {
    line = String(line);
    if (!connected) pollStatus();
    if (line.startsWith('EV:')) {
      if (!/^EV:SCR:\d/.test(line)) emitDeviceEvent('rx', line);
      emitDeviceEvent('telemetry', line);
      return;
    }
    if (!line.startsWith('GAME:SHOWN:')) emitDeviceEvent('rx', line);
    emitDeviceEvent(offerLine(line) ? 'response' : 'telemetry', line);
  }

  // Subscribes to the bridge's events; a member the host lacks is skipped, so the others still get through.
  function startConnectionRouting() {
    if (routingStarted) return;
    routingStarted = true;
    const bridge = bridgeOf() ?? {};
    const listen = (member, listener) => {
      if (typeof bridge[member] !== 'function') return;
      try {
        bridge[member](listener);
      } catch (err) {
        console.warn(`[conexión] el puente no acepta ${member}:`, err);
      }
    };
    listen('onConnected', (info) => markConnected(info));
    pollStatus();
    listen('onDisconnected', () => markDisconnected());
    listen('onSearching', () => emitDeviceEvent('searching'));
    listen('onDevices', (list) => emitDeviceEvent('devices', list));
    listen('onPortDenied', (refused) => emitDeviceEvent('denied', refused));
    listen('onTelemetria', (event) => emitDeviceEvent('telemetria', event));
    listen('onError', (text) => emitDeviceEvent('error', text));
    listen('onData', (line) => routeLine(line));
  }

  // fn() answers a text that refuses every request, or null; the page's device jobs hold the device back with it.
  function setGate(fn) {
    gate = typeof fn === 'function' ? fn : () => null;
  }

  return {
    onDeviceEvent,
    emitDeviceEvent,
    setGate,
    isConnected: () => connected,
    connectedInfo: () => connectedInfo,
    request,
    sendRaw,
    offerLine,
    pendingCount,
    setPageRouter,
    routeToPage,
    sendFrame,
    gameShow,
    listDevices,
    selectDevice,
    storeRequest,
    setProfile,
    setScreenTimeout,
    setMenuKey,
    setRotInvert,
    setHaptic,
    setHapticLevel,
    setMenuEncoder,
    setAnimSpeed,
    setIntro,
    playIntro,
    reinitScreens,
    setHelpOn,
    setHelpExit,
    setDemo,
    setDemoAuto,
    setDemoBot,
    startMirror,
    startGame,
    stopGame,
    saveState,
    resetDefaults,
    setPageScroll,
    setLabel,
    setKeymap,
    setRotary,
    setProfileName,
    clearIcon,
    setMacroStep,
    truncateMacro,
    clearMacro,
    getMacro,
    addProfile,
    duplicateProfile,
    deleteProfile,
    getState,
    getHashes,
    readProfile,
    setPage,
    addPage,
    deletePage,
    readIcon,
    readPageIcon,
    macroStoreInfo: macroStore.info,
    profileStoreInfo: profileStore.info,
    macroStoreRead: macroStore.read,
    profileStoreRead: profileStore.read,
    macroStoreBegin: macroStore.begin,
    profileStoreBegin: profileStore.begin,
    macroStoreWrite: macroStore.write,
    profileStoreWrite: profileStore.write,
    macroStoreEnd: macroStore.end,
    profileStoreEnd: profileStore.end,
    uploadIcon,
    markConnected,
    markDisconnected,
    pollStatus,
    routeLine,
    startConnectionRouting,
  };
}
