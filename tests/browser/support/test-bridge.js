// A host bridge (`window.dalu`) for the browser tests, backed by in-memory virtual keyboards: command lines go
// to the active keyboard's model and its reply lines come back as "serial:data" events, each in a later turn;
// lines of the other plugged-in devices arrive as "serial:telemetria" events. `window.__vk` drives it.
import { KeyboardModel } from '../../virtual-device/vocabulary.js';

function parseIdentification(line, port) {
  const pieces = String(line).trim().split(':');
  const info = { device: pieces[0] };
  for (const piece of pieces.slice(1)) {
    const eq = piece.indexOf('=');
    if (eq > 0) info[piece.slice(0, eq).toLowerCase()] = piece.slice(eq + 1);
  }
  info.raw = String(line).trim();
  info.port = port;
  return info;
}

// bytesPerSecond: the link's speed for the lines the devices send (115200 baud carry about 11520 bytes a
// second); unlimited by default.
export function installTestBridge(win, { devices = [], config = {}, bytesPerSecond = Infinity } = {}) {
  const listeners = { connected: [], disconnected: [], data: [], error: [], searching: [], devices: [], telemetria: [] };
  const plugged = [];
  let active = null;
  // The stored configuration as the desktop's backend holds it: each top-level key's JSON text. A call answers in
  // a later task with the text of the whole document parsed, as the desktop's does (the page parses the reply of
  // every call; serializing the document is the backend's work, in its own process, so the texts of the keys a
  // write leaves alone are kept, not made again in the page's thread on every call).
  const stored = new Map(Object.entries(JSON.parse(JSON.stringify(config))).map(([k, v]) => [k, JSON.stringify(v)]));
  let whole = null;
  const storedText = () => (whole ??= `{${[...stored].map(([k, text]) => `${JSON.stringify(k)}:${text}`).join(',')}}`);
  const reply = (text) => new Promise((resolve) => win.setTimeout(() => resolve(JSON.parse(text)), 0));
  const calls = [];
  const sent = [];
  const sentAt = [];
  const frames = [];

  const emit = (name, payload) => {
    for (const fn of listeners[name]) {
      try {
        fn(payload);
      } catch (err) {
        console.error(err);
      }
    }
  };
  const later = (fn) => setTimeout(fn, 0);
  const infoOf = (d) => parseIdentification(d.model.identificationLine(d.modelName), d.port);
  const entries = () => plugged.map((d) => ({ port: d.port, serial: d.serial, fw: d.model.options.fw, device: d.modelName, active: d === active }));

  // Lines a device sends: the active one's as data, the others' event lines as telemetria. With a limited
  // link each line arrives once its bytes (and the ones before it) have crossed the link.
  function deliver(device, lines) {
    for (const line of lines ?? []) {
      const hand = () => {
        if (!plugged.includes(device)) return;
        if (device === active) emit('data', line);
        else emit('telemetria', { port: device.port, line });
      };
      if (!Number.isFinite(bytesPerSecond)) {
        later(hand);
        continue;
      }
      const now = performance.now();
      device.linkFreeAt = Math.max(device.linkFreeAt ?? 0, now) + ((line.length + 1) * 1000) / bytesPerSecond;
      setTimeout(hand, device.linkFreeAt - now);
    }
  }

  const connectedAt = [];
  function activate(device) {
    active = device;
    if (!device) return;
    later(() => {
      connectedAt.push(performance.now());
      emit('connected', infoOf(device));
    });
  }

  // commands: lines run on the new keyboard before it is plugged in (its labels, icons, pages).
  function plug({ port, serial = null, modelName = 'DALU_V4', options = {}, commands = [] } = {}) {
    const device = { port, serial, modelName, model: new KeyboardModel(options) };
    for (const line of commands) device.model.handle(line);
    device.model.handle('SAVE_STATE');
    plugged.push(device);
    if (!active) activate(device);
    later(() => emit('devices', entries()));
    return device;
  }

  function unplug(port) {
    const at = plugged.findIndex((d) => d.port === port);
    if (at < 0) return;
    const [device] = plugged.splice(at, 1);
    if (device === active) {
      active = null;
      later(() => emit('disconnected'));
      if (plugged.length) later(() => activate(plugged[0]));
      else later(() => emit('searching'));
    }
    later(() => emit('devices', entries()));
  }

  const find = (port) => (port == null ? active : plugged.find((d) => d.port === port));

  const dalu = {
    platform: 'test',
    sendCommand(text) {
      sent.push(text);
      sentAt.push(performance.now());
      if (!active) return Promise.resolve(false);
      deliver(active, active.model.handle(text));
      return Promise.resolve(true);
    },
    // A game frame: the keyboard shows its screens (streaming them while it mirrors) and acknowledges it.
    sendBytes(bytes) {
      if (!active) return Promise.resolve(false);
      const data = Uint8Array.from(bytes);
      frames.push(data);
      const end = data.indexOf(10, 1);
      const head = /^GAME_BIN:(\d+):(\d+)$/.exec(new TextDecoder().decode(data.subarray(1, end)));
      if (head) {
        const reply = active.model.frameShown(Number(head[2]));
        const lines = [];
        if (!reply.some((l) => l.startsWith('ERR:')) && active.model.runtime.mirror) {
          let at = end + 1;
          for (let s = 0; s < 10; s++) {
            if (!(Number(head[1]) & (1 << s))) continue;
            lines.push(...active.model.screenLine(s, data.subarray(at, at + 360)));
            at += 360;
          }
          if (lines.length) lines.push('EV:SCR:GO:0:1:4');
        }
        deliver(active, [...lines, ...reply]);
      }
      return Promise.resolve(true);
    },
    getDeviceInfo: () => Promise.resolve(active ? infoOf(active) : null),
    getStatus: () => Promise.resolve(active ? 'connected' : 'searching'),
    reconnect: () => Promise.resolve(true),
    listDevices: () => Promise.resolve(entries()),
    selectDevice(port) {
      const device = find(port);
      if (!device) return Promise.resolve(false);
      if (device !== active) {
        activate(device);
        later(() => emit('devices', entries()));
      }
      return Promise.resolve(true);
    },
    refrescarEspejo(port) {
      const device = find(port);
      if (!device) return Promise.resolve(false);
      deliver(device, device.model.handle('MIRROR:1').slice(1));
      return Promise.resolve(true);
    },
    onConnected: (fn) => listeners.connected.push(fn),
    onDisconnected: (fn) => listeners.disconnected.push(fn),
    onData: (fn) => listeners.data.push(fn),
    onError: (fn) => listeners.error.push(fn),
    onSearching: (fn) => listeners.searching.push(fn),
    onDevices: (fn) => listeners.devices.push(fn),
    onTelemetria: (fn) => listeners.telemetria.push(fn),
    getConfig: () => reply(storedText()),
    setConfig(patch) {
      for (const [k, v] of Object.entries(JSON.parse(JSON.stringify(patch ?? {})))) stored.set(k, JSON.stringify(v));
      whole = null;
      return reply(storedText());
    },
    getMousePosition: () => Promise.resolve({ x: 0, y: 0 }),
    minimize: () => calls.push('minimize'),
    maximize: () => calls.push('maximize'),
    close: () => calls.push('close'),
    plugins: { list: () => Promise.resolve([]) },
    updater: { get: () => Promise.resolve({ status: 'idle' }), onState() {}, install: () => Promise.resolve(false), ocupado() {} },
    firmware: { get: () => Promise.resolve({ status: 'idle' }), onState() {} },
  };

  const vk = {
    plug,
    unplug,
    model: (port) => find(port)?.model ?? null,
    press(key, pressed = true, port) {
      const device = find(port);
      if (device) deliver(device, device.model.keyEvent(key, pressed));
    },
    wheel(delta, position, port) {
      const device = find(port);
      if (device) deliver(device, device.model.wheelTurn(delta, position));
    },
    stream(kind = 1, port) {
      const device = find(port);
      if (device) deliver(device, device.model.streamScreens(kind));
    },
    send(lines, port) {
      const device = find(port);
      if (device) deliver(device, lines);
    },
    sent: () => [...sent],
    frames: () => frames.length,
    connectedAt: () => [...connectedAt],
    sentAt: () => [...sentAt],
    calls: () => [...calls],
    config: () => JSON.parse(storedText()),
  };

  win.dalu = dalu;
  win.__vk = vk;
  for (const d of devices) plug(d);
  return vk;
}
