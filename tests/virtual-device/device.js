// A Dalu V4 keyboard or a Dalu wheel at link level, without any transport: bytes from the host go in
// through feed(), the lines the device sends come out through onLine() listeners (and feed()'s answer).
// It answers "ACK" with its identification line, follows "HOST_APP:1" and "MIRROR:1", reads game frames,
// sends key, knob and wheel events on request, and can stay silent, send only events, or vanish.
// Command lines it does not know go to the `handler` option, which may answer with lines of its own.
// Runs in node and in a browser page (no node modules).

const SCREEN_BYTES = 360;
const SCREENS = 10;

export const KEYBOARD_MODEL = 'DALU_V4';
export const WHEEL_MODEL = 'DALU_WHEEL';

/** Identification fields of each kind, in the order they are sent. */
export const DEFAULT_FIELDS = {
  keyboard: { fw: '4.36', keys: '12', oleds: '10', namelen: '7', labellen: '7', maxmacros: '64', hostapp: '1', mirror: '1' },
  wheel: { fw: '1.2', keys: '2', oleds: '0', hostapp: '1', mirror: '1' },
};

/** How the device behaves on the link. */
export const Behaviour = Object.freeze({
  NORMAL: 'normal', // answers "ACK" with its identification line
  SILENT: 'silent', // sends nothing at all
  TELEMETRY: 'telemetry', // never identifies; sends only the events asked of it
});

const encoder = new TextEncoder();

function toBytes(data) {
  if (typeof data === 'string') return encoder.encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('feed() takes a string or bytes');
}

function popcount(n) {
  let c = 0;
  for (let v = n; v; v &= v - 1) c++;
  return c;
}

function hex(bytes) {
  let s = '';
  for (const b of bytes) s += b.toString(16).padStart(2, '0');
  return s;
}

export class VirtualDevice {
  /**
   * @param {object} [opts]
   * @param {'keyboard'|'wheel'} [opts.kind]
   * @param {string} [opts.serial] USB serial number (the runner lists it with the port)
   * @param {object} [opts.baseFields] identification fields in place of the kind's defaults
   * @param {object} [opts.fields] identification fields over those; a field set to null is left out
   * @param {string} [opts.behaviour] one of Behaviour
   * @param {(line: string, device: VirtualDevice) => (string|string[]|void)} [opts.handler] unknown command lines
   * @param {(frame: {mask:number, seq:number, screens:Uint8Array[]}, device: VirtualDevice) => (string|string[]|void)} [opts.onFrame]
   *   a game frame; by default the device acknowledges it with "GAME:SHOWN:<seq>:<us>"
   * @param {() => number} [opts.now] clock in milliseconds
   */
  constructor(opts = {}) {
    this.kind = opts.kind === 'wheel' ? 'wheel' : 'keyboard';
    this.model = this.kind === 'wheel' ? WHEEL_MODEL : KEYBOARD_MODEL;
    this.serial = opts.serial ?? (this.kind === 'wheel' ? 'WHEEL1' : 'KB1');
    this.fields = { ...(opts.baseFields ?? DEFAULT_FIELDS[this.kind]) };
    for (const [k, v] of Object.entries(opts.fields ?? {})) {
      if (v === null || v === undefined) delete this.fields[k];
      else this.fields[k] = String(v);
    }
    this.behaviour = opts.behaviour ?? Behaviour.NORMAL;
    this.handler = opts.handler ?? null;
    this.onFrame = opts.onFrame ?? null;
    this.now = opts.now ?? (() => (globalThis.performance ? performance.now() : Date.now()));
    /** A game frame whose bytes stop coming for this long is dropped with "ERR:GAME_BIN_TIMEOUT". */
    this.frameTimeoutMs = opts.frameTimeoutMs ?? 250;

    /** Every line the host sent, in order. */
    this.received = [];
    /** Every line the device sent, in order. */
    this.sent = [];
    /** Game frames read. */
    this.frames = [];
    this.hostApp = false;
    this.hostAppCount = 0;
    this.lastHostAppAt = null;
    this.mirroring = false;
    this.vanished = false;
    this.screens = Array.from({ length: this.hasScreens() ? SCREENS : 0 }, () => new Uint8Array(SCREEN_BYTES));

    this._pending = new Uint8Array(0);
    this._frame = null; // {mask, seq, need, data, got}
    this._lineListeners = new Set();
    this._vanishListeners = new Set();
    this._decoder = new TextDecoder('utf-8');
  }

  /**
   * A device whose command vocabulary is answered by `model` (an object with handle(line) → lines or null,
   * frameShown(seq) → lines and, for a keyboard, identificationFields()).
   */
  static withModel(model, opts = {}) {
    const kind = opts.kind === 'wheel' ? 'wheel' : 'keyboard';
    const baseFields = kind === 'keyboard' && model.identificationFields ? model.identificationFields() : undefined;
    return new VirtualDevice({
      handler: (line) => model.handle(line) ?? undefined,
      onFrame: (frame) => model.frameShown(frame.seq),
      baseFields,
      ...opts,
    });
  }

  hasScreens() {
    return this.kind !== 'wheel' && this.fields.oleds !== '0';
  }

  /** The identification line: the model, then key=value fields joined by ":". */
  identLine() {
    return [this.model, ...Object.entries(this.fields).map(([k, v]) => `${k}=${v}`)].join(':');
  }

  /** Listens to the lines the device sends (without "\n"); answers a function that stops listening. */
  onLine(fn) {
    this._lineListeners.add(fn);
    return () => this._lineListeners.delete(fn);
  }

  /** Listens for the device going away (the transport should close its end). */
  onVanish(fn) {
    this._vanishListeners.add(fn);
    return () => this._vanishListeners.delete(fn);
  }

  /** Bytes from the host. Answers the lines the device sent in reply. */
  feed(data) {
    if (this.vanished) return [];
    const out = [];
    const stop = this.onLine((l) => out.push(l));
    try {
      let bytes = toBytes(data);
      this.expireFrame();
      while (bytes.length) {
        if (this._frame) {
          bytes = this._takeFrameBytes(bytes);
          continue;
        }
        const nl = bytes.indexOf(0x0a);
        if (nl < 0) {
          this._pending = concat(this._pending, bytes);
          break;
        }
        const raw = concat(this._pending, bytes.subarray(0, nl));
        this._pending = new Uint8Array(0);
        bytes = bytes.subarray(nl + 1);
        // Like the keyboard, only the line's end goes: a blank at the end belongs to the command (a label).
        const line = this._decoder.decode(raw).replace(/\r$/, '').trimStart();
        if (line.trim()) this._onHostLine(line);
        if (this.vanished) break;
      }
    } finally {
      stop();
    }
    return out;
  }

  /** Sends one line to the host (nothing while silent or gone). */
  send(line) {
    if (this.vanished || this.behaviour === Behaviour.SILENT) return false;
    this.sent.push(line);
    for (const fn of [...this._lineListeners]) fn(line);
    return true;
  }

  setBehaviour(behaviour) {
    this.behaviour = behaviour;
  }

  /** The device is unplugged: nothing more goes in or out, and the transport is told. */
  vanish() {
    if (this.vanished) return;
    this.vanished = true;
    for (const fn of [...this._vanishListeners]) fn();
  }

  /** The device's 32-bit microsecond clock. */
  micros() {
    return Math.floor(this.now() * 1000) >>> 0;
  }

  // ---- events asked of the device --------------------------------------------------------------

  /** A key (1-12) goes down or up: "KEY_EV:<key>:<1|0>:<us>". */
  key(k, pressed) {
    return this.send(`KEY_EV:${k}:${pressed ? 1 : 0}:${this.micros()}`);
  }

  /** A key pressed and released. */
  tap(k) {
    return this.key(k, true) && this.key(k, false);
  }

  /** A knob (1 or 2) turns by a signed number of steps: "ENC:<knob>:<delta>". */
  knob(n, delta) {
    return this.send(`ENC:${n}:${delta}`);
  }

  /** A knob's button: "ENC_SW:<knob>:<1|0>". */
  knobButton(n, pressed) {
    return this.send(`ENC_SW:${n}:${pressed ? 1 : 0}`);
  }

  /** The wheel moves: "WHEEL:<delta>:<angle>" (angle 0-4095), or without the angle. */
  wheel(delta, angle) {
    return this.send(angle === undefined ? `WHEEL:${delta}` : `WHEEL:${delta}:${((angle % 4096) + 4096) % 4096}`);
  }

  /** A key bound to a PC macro: "MACRO:<n>". */
  macro(n) {
    return this.send(`MACRO:${n}`);
  }

  /** The user asks for the games on the device. */
  gameOpen() {
    return this.send('GAME:OPEN');
  }

  /** New content of a key screen (0-9); streamed as "EV:SCR:<slot>:<hex>" while mirroring. */
  setScreen(slot, bytes) {
    const screen = this.screens[slot];
    if (!screen) throw new RangeError(`no screen ${slot}`);
    screen.set(bytes.subarray ? bytes.subarray(0, SCREEN_BYTES) : bytes.slice(0, SCREEN_BYTES));
    if (this.mirroring) this.send(`EV:SCR:${slot}:${hex(screen)}`);
  }

  /** Whether a "HOST_APP:1" came within the last `windowMs` milliseconds. */
  hostAppAlive(windowMs = 20000) {
    return this.lastHostAppAt !== null && this.now() - this.lastHostAppAt <= windowMs;
  }

  // ---- host lines ------------------------------------------------------------------------------

  _onHostLine(line) {
    this.received.push(line);
    if (line === 'ACK') {
      if (this.behaviour === Behaviour.NORMAL) this.send(this.identLine());
      return;
    }
    if (line === 'HOST_APP:1') {
      this.hostApp = true;
      this.hostAppCount++;
      this.lastHostAppAt = this.now();
      return;
    }
    const mirror = /^MIRROR:([01])$/.exec(line);
    if (mirror && this.fields.mirror === '1') {
      const on = mirror[1] === '1';
      const started = on && !this.mirroring;
      this.mirroring = on;
      this._reply(this.handler ? this.handler(line, this) : `MIRROR:OK:${mirror[1]}`);
      if (started) this.screens.forEach((s, i) => this.send(`EV:SCR:${i}:${hex(s)}`));
      return;
    }
    const bin = /^GAME_BIN:(\d+):(\d+)$/.exec(line);
    if (bin) {
      const mask = Number(bin[1]) & 0x3ff;
      const need = popcount(mask) * SCREEN_BYTES;
      this._frame = { mask, seq: Number(bin[2]), need, data: new Uint8Array(need), got: 0, at: this.now() };
      if (need === 0) this._endFrame();
      return;
    }
    if (this.handler) this._reply(this.handler(line, this));
  }

  /**
   * Drops a game frame whose bytes stopped coming more than `frameTimeoutMs` ago and tells the host
   * ("ERR:GAME_BIN_TIMEOUT"); the transport calls it when bytes arrive and while it waits. Answers whether it did.
   */
  expireFrame() {
    const f = this._frame;
    if (!f || this.now() - f.at <= this.frameTimeoutMs) return false;
    this._frame = null;
    this.send('ERR:GAME_BIN_TIMEOUT');
    return true;
  }

  /** Whether a game frame is half read. */
  frameInProgress() {
    return this._frame !== null;
  }

  _takeFrameBytes(bytes) {
    const f = this._frame;
    const n = Math.min(f.need - f.got, bytes.length);
    f.data.set(bytes.subarray(0, n), f.got);
    f.got += n;
    f.at = this.now();
    if (f.got === f.need) this._endFrame();
    return bytes.subarray(n);
  }

  _endFrame() {
    const { mask, seq, data } = this._frame;
    this._frame = null;
    const screens = [];
    let at = 0;
    for (let s = 0; s < SCREENS; s++) {
      if (!(mask & (1 << s))) continue;
      screens[s] = data.slice(at, at + SCREEN_BYTES);
      at += SCREEN_BYTES;
    }
    const frame = { mask, seq, screens };
    this.frames.push(frame);
    const answer = this.onFrame ? this.onFrame(frame, this) : `GAME:SHOWN:${seq}:${this.micros()}`;
    const lines = answer === undefined || answer === null ? [] : [].concat(answer);
    // A frame the device refuses (its game mode is off) is not shown.
    if (!lines.some((l) => String(l).startsWith('ERR:'))) {
      let streamed = false;
      screens.forEach((bmp, s) => {
        if (!this.screens[s]) return;
        this.screens[s].set(bmp);
        if (this.mirroring) streamed = this.send(`EV:SCR:${s}:${hex(bmp)}`) || streamed;
      });
      // the new pictures take the screens at once (a cut)
      if (streamed) this.send('EV:SCR:GO:0:1:4');
    }
    this._reply(lines);
  }

  _reply(answer) {
    if (answer === undefined || answer === null) return;
    for (const l of Array.isArray(answer) ? answer : [answer]) this.send(l);
  }
}

function concat(a, b) {
  if (!a.length) return b.slice();
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}
