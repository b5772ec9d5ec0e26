// Serial ports shared by the pages of one browser context, as a computer's ports are shared by everything
// running on it. The virtual keyboards live in node (createSharedSerial); each page gets a
// `navigator.serial` stand-in (installPageSerial, bundled into the page) whose ports reach them through a
// binding. A port one page has open fails to open in another, as Chromium fails it ("NetworkError"), until
// the first page closes it or is itself closed or reloaded. Permissions belong to the origin: a port granted in one
// page is granted in every page. A keyboard unplugged and plugged back (unplug, replug) is a new port object to
// every page, as to the browser, and comes back from its flash.
//
// Port options, as fake-serial.js takes them: vendorId (default 0xCAFE), productId, granted, behaviour,
// the keyboard model's options and commands run on it before it is plugged in.
import { VirtualDevice } from '../../virtual-device/device.js';
import { KeyboardModel } from '../../virtual-device/vocabulary.js';

const BINDING = '__sharedSerialCall';

// --- node

export function createSharedSerial(setups = []) {
  const ports = setups.map((given, index) => {
    const setup = { vendorId: 0xcafe, productId: 0x4004, ...given };
    const model = new KeyboardModel(setup.options ?? {});
    for (const line of setup.commands ?? []) model.handle(line);
    model.handle('SAVE_STATE');
    const port = {
      index, setup, model, device: null, earlier: [], granted: !!setup.granted, plugged: true, generation: 0, holder: null, outbox: [],
      delivery: Promise.resolve(),
    };
    attachDevice(port);
    return port;
  });
  const contexts = [];

  function attachDevice(port) {
    const device = VirtualDevice.withModel(port.model, { behaviour: port.setup.behaviour });
    if (port.device) port.earlier.push(...port.device.received);
    port.device = device;
    device.onLine((line) => {
      if (!port.holder || port.device !== device) return;
      port.outbox.push(line);
      if (port.outbox.length === 1) setImmediate(() => deliver(port));
    });
  }

  const pages = () => contexts.flatMap((context) => context.pages()).filter((page) => !page.isClosed());
  // The port the chooser answers next (an index; null: the chooser is closed without a choice).
  let choice = ports.findIndex((p) => p.setup.vendorId === 0xcafe);

  // The lines that came since the last delivery go to the page holding the port, in order.
  function deliver(port) {
    const lines = port.outbox.splice(0);
    const page = port.holder;
    if (!page || lines.length === 0) return;
    port.delivery = port.delivery
      .then(() => page.evaluate(([i, l]) => window.__serial.deliver(i, l), [port.index, lines]))
      .catch(() => {});
  }

  function release(page) {
    for (const port of ports) {
      if (port.holder === page) {
        port.holder = null;
        port.outbox.length = 0;
      }
    }
  }

  async function handle(page, op, index, data) {
    const port = ports[index];
    switch (op) {
      case 'ports':
        return ports.map((p) => ({
          vendorId: p.setup.vendorId, productId: p.setup.productId, granted: p.granted, plugged: p.plugged, generation: p.generation,
        }));
      case 'request': {
        const chosen = choice === null ? null : ports[choice];
        if (!chosen) return null;
        chosen.granted = true;
        return chosen.index;
      }
      case 'open':
        if (!port.plugged || data !== port.generation) return 'busy';
        if (port.holder === page) return 'open';
        if (port.holder && !port.holder.isClosed()) return 'busy';
        port.holder = page;
        port.outbox.length = 0;
        return 'ok';
      case 'write':
        if (port.holder !== page || !port.plugged || data.generation !== port.generation) return false;
        port.device.feed(Uint8Array.from(data.bytes));
        return true;
      case 'close':
        if (port.holder === page && data === port.generation) port.holder = null;
        return true;
      default:
        throw new Error(`unknown operation ${op}`);
    }
  }

  return {
    ports,
    // Installs the binding in a context before its pages are made.
    async attach(context) {
      contexts.push(context);
      // A page closed or loaded anew lets go of its ports, as the browser closes them.
      context.on('page', (page) => {
        page.once('close', () => release(page));
        page.on('framenavigated', (frame) => {
          if (frame === page.mainFrame()) release(page);
        });
      });
      await context.exposeBinding(BINDING, ({ page }, op, index, data) => handle(page, op, index, data));
    },
    choose(index) {
      choice = index;
    },
    // The keyboard is pulled out: the page holding it loses it, every page hears "disconnect".
    async unplug(index) {
      const port = ports[index];
      port.plugged = false;
      port.holder = null;
      port.outbox.length = 0;
      port.device.vanish();
      await Promise.all(pages().map((page) => page.evaluate((i) => window.__serial.unplugged(i), index).catch(() => {})));
    },
    // It is plugged back in: it starts from its flash, and every page hears "connect" with a new port object.
    async replug(index) {
      const port = ports[index];
      port.generation += 1;
      port.model.restart();
      attachDevice(port);
      port.plugged = true;
      const info = { vendorId: port.setup.vendorId, productId: port.setup.productId, granted: port.granted, generation: port.generation };
      await Promise.all(pages().map((page) => page.evaluate(([i, inf]) => window.__serial.plugged(i, inf), [index, info]).catch(() => {})));
    },
    // The page holding a port, or null.
    holderOf: (index) => ports[index].holder,
    // Every text line the pages wrote to a port, in order.
    lines: (index) => [...ports[index].earlier, ...ports[index].device.received],
  };
}

// --- page

function domError(name, message) {
  return new DOMException(message, name);
}

export function installPageSerial(win) {
  const call = (...args) => win[BINDING](...args);
  const encoder = new TextEncoder();
  const byIndex = new Map();

  class SharedPort extends EventTarget {
    constructor(index, info) {
      super();
      this.index = index;
      this.info = info;
      this.generation = info.generation ?? 0;
      this.readable = null;
      this.writable = null;
      this.controller = null;
    }

    getInfo() {
      return { usbVendorId: this.info.vendorId, usbProductId: this.info.productId };
    }

    async open() {
      const answer = await call('open', this.index, this.generation);
      if (answer === 'busy') throw domError('NetworkError', 'Failed to open serial port.');
      if (answer === 'open') throw domError('InvalidStateError', 'The port is already open.');
      this.readable = new ReadableStream({
        start: (c) => {
          this.controller = c;
        },
        cancel: () => {
          this.controller = null;
        },
      });
      this.writable = new WritableStream({
        write: async (data) => {
          if (!(await call('write', this.index, { generation: this.generation, bytes: Array.from(new Uint8Array(data)) }))) {
            throw domError('NetworkError', 'The device has been lost.');
          }
        },
      });
    }

    async setSignals() {}

    async close() {
      if (!this.readable) throw domError('InvalidStateError', 'The port is already closed.');
      if (this.readable.locked || this.writable?.locked) throw domError('InvalidStateError', 'Cannot close a locked stream');
      this.readable = null;
      this.writable = null;
      this.controller = null;
      await call('close', this.index, this.generation);
    }
  }

  // The page's object of a port as it is plugged in now (a new one after each replug).
  const portOf = (index, info) => {
    const was = byIndex.get(index);
    if (!was || was.generation !== (info.generation ?? 0)) byIndex.set(index, new SharedPort(index, info));
    return byIndex.get(index);
  };

  const fire = (type, port) => {
    const event = new Event(type);
    Object.defineProperty(event, 'target', { value: port });
    serial.dispatchEvent(event);
  };

  class SharedSerial extends EventTarget {
    async getPorts() {
      const list = await call('ports');
      return list.map((info, i) => (info.granted && info.plugged ? portOf(i, info) : null)).filter(Boolean);
    }

    async requestPort() {
      const index = await call('request');
      if (index === null) throw domError('NotFoundError', 'No port selected by the user.');
      const list = await call('ports');
      return portOf(index, list[index]);
    }

    unplugged(index) {
      const port = byIndex.get(index);
      if (!port) return;
      try {
        port.controller?.error(domError('NetworkError', 'The device has been lost.'));
      } catch {
        // already closed
      }
      fire('disconnect', port);
    }

    plugged(index, info) {
      if (!info.granted) return;
      fire('connect', portOf(index, info));
    }

    deliver(index, lines) {
      const c = byIndex.get(index)?.controller;
      if (!c) return;
      for (const line of lines) c.enqueue(encoder.encode(`${line}\n`));
    }
  }

  const serial = new SharedSerial();
  Object.defineProperty(win.Navigator.prototype, 'serial', { configurable: true, get: () => serial });
  win.__serial = serial;
}
