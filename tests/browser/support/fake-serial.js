// A stand-in for the browser's serial interface (`navigator.serial`) whose ports are virtual keyboards: the
// bytes the page writes go to the device's feed(), the lines it sends come back on the port's readable
// stream, cut into small chunks (so that a character may be split between two reads). Runs in a page (the
// browser tests install it before the page's own scripts) and in node.
//
// Port options: vendorId (default 0xCAFE), productId, granted (already allowed for the page), busy (another
// program holds it: open fails as Chromium does), behaviour (the device's: "normal", "silent"), the keyboard
// model's options and commands run on it before it is plugged in, chunk (bytes per read, default 7).
import { VirtualDevice } from '../../virtual-device/device.js';
import { KeyboardModel } from '../../virtual-device/vocabulary.js';

const encoder = new TextEncoder();

function domError(name, message) {
  try {
    return new DOMException(message, name);
  } catch {
    const err = new Error(message);
    err.name = name;
    return err;
  }
}

export class FakeSerialPort extends EventTarget {
  constructor(serial, setup = {}, model = null) {
    super();
    this.serial = serial;
    this.setup = { vendorId: 0xcafe, productId: 0x4004, chunk: 7, ...setup };
    this.busy = !!setup.busy;
    this.model = model ?? new KeyboardModel(setup.options ?? {});
    if (!model) {
      for (const line of setup.commands ?? []) this.model.handle(line);
      this.model.handle('SAVE_STATE');
    }
    this.device = VirtualDevice.withModel(this.model, { behaviour: setup.behaviour });
    this.isOpen = false;
    this.plugged = true;
    this.openOptions = [];
    this.signals = [];
    this.written = [];
    this.failWrites = null;
    this.readable = null;
    this.writable = null;
  }

  getInfo() {
    return { usbVendorId: this.setup.vendorId, usbProductId: this.setup.productId };
  }

  async open(options) {
    this.openOptions.push(options);
    if (!this.plugged || this.busy) throw domError('NetworkError', 'Failed to open serial port.');
    if (this.isOpen) throw domError('InvalidStateError', 'The port is already open.');
    this.isOpen = true;
    let controller;
    this.readable = new ReadableStream({
      start: (c) => {
        controller = c;
      },
      cancel: () => {
        controller = null;
      },
    });
    this.controller = () => controller;
    const chunk = Math.max(1, this.setup.chunk);
    this.stopListening = this.device.onLine((line) => {
      const c = controller;
      if (!c) return;
      const bytes = encoder.encode(`${line}\n`);
      for (let at = 0; at < bytes.length; at += chunk) c.enqueue(bytes.slice(at, at + chunk));
    });
    this.writable = new WritableStream({
      write: (data) => {
        if (!this.plugged) throw domError('NetworkError', 'The device has been lost.');
        if (this.failWrites) throw domError('NetworkError', this.failWrites);
        const bytes = new Uint8Array(data);
        this.written.push(bytes);
        this.device.feed(bytes);
      },
    });
  }

  async setSignals(signals) {
    this.signals.push(signals);
  }

  async close() {
    if (!this.isOpen) throw domError('InvalidStateError', 'The port is already closed.');
    if (this.readable?.locked || this.writable?.locked) throw domError('InvalidStateError', 'Cannot close a locked stream');
    this.isOpen = false;
    this.stopListening?.();
    this.readable = null;
    this.writable = null;
  }

  // Every text line the page wrote, in order.
  lines() {
    return this.device.received.slice();
  }
}

export class FakeSerial extends EventTarget {
  constructor(setups = []) {
    super();
    this.ports = setups.map((setup) => new FakeSerialPort(this, setup));
    this.granted = new Set(this.ports.filter((p) => p.setup.granted));
    this.requests = [];
    // What the chooser answers next: a port, or null when the user closes it.
    this.choice = () => this.ports.find((p) => p.plugged && p.setup.vendorId === 0xcafe) ?? null;
  }

  async getPorts() {
    return this.ports.filter((p) => p.plugged && this.granted.has(p));
  }

  async requestPort(options) {
    this.requests.push(options);
    const port = this.choice();
    if (!port) throw domError('NotFoundError', 'No port selected by the user.');
    this.granted.add(port);
    return port;
  }

  fire(type, port) {
    const event = new Event(type);
    Object.defineProperty(event, 'target', { value: port });
    this.dispatchEvent(event);
  }

  // The device is pulled out: its reads end with an error, writes fail, the page hears "disconnect".
  unplug(port) {
    port.plugged = false;
    port.device.vanish();
    const c = port.controller?.();
    if (c) {
      try {
        c.error(domError('NetworkError', 'The device has been lost.'));
      } catch {
        // already closed
      }
    }
    this.fire('disconnect', port);
  }

  // The same keyboard (its flash intact) plugged back in: a new port object, granted as before.
  replug(port) {
    const again = new FakeSerialPort(this, port.setup, port.model);
    const at = this.ports.indexOf(port);
    this.ports.splice(at < 0 ? this.ports.length : at, 1, again);
    if (this.granted.has(port)) this.granted.add(again);
    this.fire('connect', again);
    return again;
  }
}

// Replaces `navigator.serial` in a page; `window.__serial` drives it.
export function installFakeSerial(win, setups) {
  const serial = new FakeSerial(setups);
  Object.defineProperty(win.Navigator.prototype, 'serial', { configurable: true, get: () => serial });
  win.__serial = serial;
  return serial;
}

// A page without the browser's serial interface.
export function removeSerial(win) {
  Object.defineProperty(win.Navigator.prototype, 'serial', { configurable: true, get: () => undefined });
}
