// An in-memory host bridge with the members of `window.dalu` that the device client uses.
// A command line goes to a responder (by default a KeyboardModel's `handle`); its reply lines come
// back one by one as "serial:data" events, each in a later turn of the event loop, like the real
// bridge delivers them.

// Information object of an identification line: model before the first ":", then key=value
// pieces (keys lower-cased, the value up to a second "=", the last of repeated keys wins).
export function parseIdentification(line, port = 'virtual-0') {
  const raw = String(line).trim();
  const pieces = raw.split(':');
  const info = { device: pieces[0] };
  for (const piece of pieces.slice(1)) {
    const eq = piece.indexOf('=');
    if (eq < 0) continue;
    const value = piece.slice(eq + 1);
    const second = value.indexOf('=');
    info[piece.slice(0, eq).toLowerCase()] = second < 0 ? value : value.slice(0, second);
  }
  info.raw = raw;
  info.port = port;
  return info;
}

export class FakeBridge {
  constructor({ model = null, port = 'virtual-0', serial = null, telemetria = true } = {}) {
    this.model = model;
    this.port = port;
    this.serial = serial; // the USB serial number the device list gives
    this.attached = false;
    this.info = null;
    this.sent = []; // every line handed to sendCommand, in order
    this.frames = []; // every byte frame handed to sendBytes
    this.statusCalls = 0;
    this.inFlight = 0;
    this.failNextSend = null; // an error text: the next sendCommand fails with it
    this.respond = (line) => (this.model ? this.model.handle(line) : null);
    this.listeners = { connected: [], disconnected: [], data: [], error: [], searching: [], devices: [], telemetria: [], denied: [] };
    if (!telemetria) this.onTelemetria = undefined;
  }

  // --- bridge members

  sendCommand(text) {
    this.sent.push(text);
    if (this.failNextSend) {
      const message = this.failNextSend;
      this.failNextSend = null;
      return Promise.reject(message);
    }
    if (!this.attached) return Promise.resolve(false);
    const replies = this.respond(text);
    if (replies) this.push(...replies);
    return Promise.resolve(true);
  }

  sendBytes(bytes) {
    if (!this.attached) return Promise.resolve(false);
    this.frames.push(Uint8Array.from(bytes));
    return Promise.resolve(true);
  }

  getStatus() {
    this.statusCalls += 1;
    return Promise.resolve(this.attached ? 'connected' : 'searching');
  }

  getDeviceInfo() {
    return Promise.resolve(this.attached ? this.info : null);
  }

  listDevices() {
    return Promise.resolve(this.attached ? [{ port: this.port, serial: this.serial, fw: this.info?.fw ?? null, device: this.info?.device ?? null, active: true }] : []);
  }

  selectDevice(port) {
    return Promise.resolve(this.attached && port === this.port);
  }

  onConnected(listener) { this.listeners.connected.push(listener); }
  onDisconnected(listener) { this.listeners.disconnected.push(listener); }
  onData(listener) { this.listeners.data.push(listener); }
  onError(listener) { this.listeners.error.push(listener); }
  onSearching(listener) { this.listeners.searching.push(listener); }
  onDevices(listener) { this.listeners.devices.push(listener); }
  onTelemetria(listener) { this.listeners.telemetria.push(listener); }
  onPortDenied(listener) { this.listeners.denied.push(listener); }

  // --- test controls

  emit(event, payload) {
    for (const listener of this.listeners[event]) listener(payload);
  }

  // The device appears: from its identification line (the model's by default).
  attach(line = this.model?.identificationLine()) {
    this.attached = true;
    this.info = parseIdentification(line, this.port);
    this.emit('connected', this.info);
    return this.info;
  }

  detach() {
    this.attached = false;
    this.info = null;
    this.emit('disconnected');
  }

  // Lines from the device, each delivered in its own later turn.
  push(...lines) {
    for (const line of lines) {
      this.inFlight += 1;
      setImmediate(() => {
        this.inFlight -= 1;
        this.emit('data', line);
      });
    }
  }

  // Resolves once every line pushed so far (and the replies they caused) has been delivered.
  async settle() {
    do {
      await new Promise((resolve) => setImmediate(resolve));
    } while (this.inFlight > 0);
  }
}

// Filming mode's copy kept by `bridge` as the desktop keeps it; answers the copy as kept ({text}) with how often
// it was saved and deleted.
export function keepFilmingCopy(bridge, text = null) {
  const copies = { text, saves: 0, deletes: 0 };
  bridge.rodajeCopia = {
    guardar: async (texto) => { copies.text = texto; copies.saves++; return { ok: true }; },
    leer: async () => ({ ok: true, data: copies.text }),
    borrar: async () => { copies.text = null; copies.deletes++; return { ok: true }; },
  };
  return copies;
}
