// Virtual keyboards and wheels on socat pseudo-terminals, for a test that runs the real program: each port has a
// fixed path in a private folder, so TEKO_SERIAL_PORTS can name it before the device is plugged in, and a device
// can be unplugged (its terminal vanishes) and plugged in again at the same path.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { DEFAULT_FIELDS, VirtualDevice } from '../../virtual-device/device.js';
import { attachPty, makeLinkDir, removeLinkDir } from '../../virtual-device/pty.js';
import { KeyboardModel, crc32 } from '../../virtual-device/vocabulary.js';
import { encodeMacroStore, macroFingerprints } from '../../../web/src/macro-store.js';
import { openSession, sandbox, waitFor } from './teko.js';
import { waitUntilReady } from './keyboard.js';

const VENDOR = 'cafe';

// The pause before each line a keyboard as slow as the real one takes: its start-up then lasts several seconds
// past the start-up screen, as on real hardware.
export const SLOW_LINE_MS = 15;
const PRODUCT = { keyboard: '4004', wheel: '4005' };

// Besides the vocabulary, the test devices answer "ECO:<text>" with "ECO:OK:<text>": a line that neither the
// firmware nor the page uses, so a test can follow a command of its own through the link and back.
function withEcho(model) {
  const handle = model.handle.bind(model);
  model.handle = (line) => (line.startsWith('ECO:') ? [`ECO:OK:${line.slice(4)}`] : handle(line));
  return model;
}

/** A keyboard answering the whole command vocabulary, as the runner makes it; its model is `device.keyboard`. */
export function virtualKeyboard(serial = 'KB1', model = new KeyboardModel({ profiles: 2 })) {
  const device = VirtualDevice.withModel(withEcho(model), { kind: 'keyboard', serial });
  device.keyboard = model;
  return device;
}

/** The keyboard model cut down to the wheel's identification; `options` as KeyboardModel's (profiles: 2). */
export function wheelModel(options = {}) {
  const w = DEFAULT_FIELDS.wheel;
  return new KeyboardModel({ fw: w.fw, keys: Number(w.keys), oleds: 0, ...options });
}

/** A wheel answering through `model` (a wheelModel). */
export function virtualWheel(serial = 'WHEEL1', model = wheelModel()) {
  return VirtualDevice.withModel(withEcho(model), { kind: 'wheel', serial });
}

/** A macro of one hotkey step, as a keyboard's store holds it. */
export const storeMacro = (id, name) => ({ id, name, actions: [{ type: 'hotkey', modifier: 0, keycode: 3 + id }] });

/**
 * A two-profile keyboard whose macro store holds `macros` and names those of `deleted` as deleted through a page,
 * its flash as its memory; `options`: more options of its model.
 */
export async function holding(macros, deleted = [], options = {}) {
  const model = new KeyboardModel({ profiles: 2, ...options });
  const blob = await encodeMacroStore(macros, { deleted: macroFingerprints(deleted).map(({ id, crc }) => ({ id, crc })) });
  model.stores.MSTORE.data = blob;
  model.stores.MSTORE.crc = crc32(blob);
  model.flash = structuredClone(model.ram);
  return model;
}

export class DeviceBench {
  constructor() {
    this.dir = makeLinkDir();
    this.ports = new Map(); // name → {kind, serial}
    this.plugged = new Map(); // name → what attachPty answered
  }

  /** Declares a port; answers its path. */
  port(name, kind, serial) {
    this.ports.set(name, { kind, serial });
    return this.path(name);
  }

  path(name) {
    return join(this.dir, name);
  }

  /** The TEKO_SERIAL_PORTS value naming every declared port, in declaration order. */
  serialPorts() {
    return [...this.ports].map(([name, p]) => `${this.path(name)}=${VENDOR}:${PRODUCT[p.kind]}:${p.serial}`).join(';');
  }

  /** Puts a fresh device (over `model` when given: a KeyboardModel, a wheelModel for a wheel) behind the port's path; answers the device.
   * `lineDelayMs`: the pause before each line it takes (SLOW_LINE_MS for a keyboard as slow as the real one). */
  async plug(name, model, { lineDelayMs = 0 } = {}) {
    const p = this.ports.get(name);
    if (!p) throw new Error(`no port ${name}`);
    if (this.plugged.has(name)) throw new Error(`${name} is already plugged in`);
    const device = p.kind === 'wheel' ? virtualWheel(p.serial, model) : virtualKeyboard(p.serial, model);
    const attached = await attachPty(device, { dir: this.dir, name, vid: VENDOR, pid: PRODUCT[p.kind], lineDelayMs });
    this.plugged.set(name, attached);
    return device;
  }

  /** The device vanishes: socat ends, the terminal hangs up and its path goes away. */
  async unplug(name) {
    const attached = this.plugged.get(name);
    if (!attached) return;
    this.plugged.delete(name);
    attached.device.vanish();
    await attached.close();
  }

  async cleanup() {
    await Promise.all([...this.plugged.keys()].map((name) => this.unplug(name)));
    removeLinkDir(this.dir);
  }
}

// The page's start-up holds the keyboard past its start-up screen, until filming mode's recovery has decided:
// what the user asks for meanwhile (a restore, filming mode, a factory reset) is refused with "Espera a que
// termine de prepararse el aparato recién conectado". The macros brought up to date wait for that hold to go and
// begin by asking the keyboard for its store's size, so MSTORE_INFO in `log` (a KeyboardModel's, or any list of
// the lines the keyboard received) from `since` on tells that the start-up has let the keyboard go. (A keyboard
// that filming mode holds gets no such line: its macros are left alone.)
export function startupOver(log, since = 0) {
  return waitFor(() => log.slice(since).some((l) => l.startsWith('MSTORE_INFO')),
    { timeout: 120000, what: 'the start-up to let the keyboard go (the macros brought up to date: MSTORE_INFO)' });
}

// A bench with a port for the keyboard (KB1, "teclado") and one for the wheel (WHEEL1, "rueda"), and the
// program's data folder in `box` knowing the keyboard: it is the one made active while it is there.
export function keyboardAndWheelBench(box) {
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  bench.port('rueda', 'wheel', 'WHEEL1');
  writeStartingConfig(box, { tecladoDeLasMacros: 'KB1' });
  return bench;
}

// The program's data folder in `box` made, private, with `config` as its dalu-config.json, before the program starts.
export function writeStartingConfig(box, config) {
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify(config), { mode: 0o600 });
}

// Runs `run({ box, bench, open })` in a fresh sandbox with a bench holding a keyboard port for each of `ports`
// (port name → serial number), the data folder starting with `config` as its dalu-config.json when given; the
// program, the devices and the sandbox are ended afterwards, however `run` ends.
// open(models, { ready }) plugs each of `models` (port name → KeyboardModel) in, in that order, starts the program
// on the bench's ports and answers its session; unless `ready` is false, it first waits until the page shows the
// keyboard connected without its start-up screen and the start-up has let the first of `models` go; `lineDelayMs`
// slows each keyboard plugged (SLOW_LINE_MS: as slow as the real one).
export async function withBench({ ports, config }, run) {
  const box = sandbox();
  const bench = new DeviceBench();
  for (const [name, serial] of Object.entries(ports)) bench.port(name, 'keyboard', serial);
  if (config) writeStartingConfig(box, config);
  let session = null;
  const open = async (models, { ready = true, lineDelayMs = 0 } = {}) => {
    for (const [name, model] of Object.entries(models)) await bench.plug(name, model, { lineDelayMs });
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    if (ready) {
      await waitUntilReady(session);
      await startupOver(Object.values(models)[0].log);
    }
    return session;
  };
  try {
    return await run({ box, bench, open });
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
}

/** Whether `lines` holds `line` (a string, or a RegExp matched against each line). */
export function hasLine(lines, line) {
  return lines.some((l) => (typeof line === 'string' ? l === line : line.test(l)));
}
