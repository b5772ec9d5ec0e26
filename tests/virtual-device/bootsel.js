// The devices' update modes, for the full-stack tests and the runner. Node only.
//
// Keyboard: on "BOOTSEL" it leaves its port and its BOOTSEL drive appears in a folder the test names (the
// program finds it through TEKO_BOOTSEL_ROOTS); once a whole UF2 file is written there the drive goes and
// the keyboard comes back on the same port at the version the test gave.
//
// Wheel: on "BOOTSEL" it leaves its port and its serial bootloader stands on another pseudo-terminal, listed
// as vendor 0x2341, product 0x0036, until 8 s pass without a command or the host ends it with "E"; then the
// wheel comes back. A wheel whose first page is blank (a flash cut short) stays in its bootloader.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { VirtualDevice } from './device.js';
import { attachPty } from './pty.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const INFO_UF2 = 'UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n';
const UF2_MAGIC_START0 = 0x0a324655;
const UF2_MAGIC_START1 = 0x9e5d5157;
const UF2_MAGIC_END = 0x0ab16f30;
const UF2_FLAG_FAMILY = 0x00002000;
export const RP2040_FAMILY = 0xe48bff56;

/** A UF2 file carrying `payload` at `base` in 256-byte pieces, as the keyboard's bootloader takes it. */
export function makeUf2(payload, { base = 0x10000000, family = RP2040_FAMILY } = {}) {
  const data = Uint8Array.from(payload);
  const count = Math.max(1, Math.ceil(data.length / 256));
  const out = Buffer.alloc(count * 512);
  for (let i = 0; i < count; i++) {
    const b = out.subarray(i * 512, (i + 1) * 512);
    const piece = data.subarray(i * 256, (i + 1) * 256);
    b.writeUInt32LE(UF2_MAGIC_START0, 0);
    b.writeUInt32LE(UF2_MAGIC_START1, 4);
    b.writeUInt32LE(UF2_FLAG_FAMILY, 8);
    b.writeUInt32LE(base + i * 256, 12);
    b.writeUInt32LE(256, 16);
    b.writeUInt32LE(i, 20);
    b.writeUInt32LE(count, 24);
    b.writeUInt32LE(family, 28);
    b.set(piece, 32);
    b.writeUInt32LE(UF2_MAGIC_END, 508);
  }
  return out;
}

/** Whether `bytes` hold a whole UF2 file: every block well formed, numbered 0..n-1 with the same count n. */
export function isWholeUf2(bytes) {
  const buf = Buffer.from(bytes);
  if (buf.length === 0 || buf.length % 512 !== 0) return false;
  const count = buf.length / 512;
  for (let i = 0; i < count; i++) {
    const b = buf.subarray(i * 512, (i + 1) * 512);
    if (b.readUInt32LE(0) !== UF2_MAGIC_START0 || b.readUInt32LE(4) !== UF2_MAGIC_START1) return false;
    if (b.readUInt32LE(508) !== UF2_MAGIC_END) return false;
    if (b.readUInt32LE(20) !== i || b.readUInt32LE(24) !== count) return false;
  }
  return true;
}

/**
 * A keyboard on a pseudo-terminal that answers "BOOTSEL" with its BOOTSEL drive in `drive`.
 * opts: model (KeyboardModel), serial, dir and name (the terminal's link), drive (folder), nextFw (the
 * version it reports after a flash), lookMs (how often the drive is looked at). `holdDrive`, when a test sets it
 * (a promise), keeps the drive from showing until it settles, the keyboard already off its port (a slow restart).
 */
export class BootselKeyboard {
  constructor({ model, serial = 'KB1', dir, name = 'teclado', drive, nextFw, lookMs = 50 }) {
    Object.assign(this, { model, serial, dir, name, drive, nextFw, lookMs });
    /** UF2 files written to the drive, in order: {name, bytes}. */
    this.flashed = [];
    /** Every "BOOTSEL" received. */
    this.entries = 0;
    this.port = null;
    this.device = null;
    this._closed = false;
    this._watch = null;
    this.holdDrive = null;
  }

  /** Plugs the keyboard in; answers its TEKO_SERIAL_PORTS entry (the same after every return). */
  async start() {
    this.device = VirtualDevice.withModel(this.model, {
      kind: 'keyboard',
      serial: this.serial,
      handler: (line) => {
        if (line === 'BOOTSEL') {
          this.entries++;
          setImmediate(() => this._enterBootsel());
          return undefined;
        }
        return this.model.handle(line) ?? undefined;
      },
    });
    this.port = await attachPty(this.device, { dir: this.dir, name: this.name });
    return this.port.entry;
  }

  /** Takes the keyboard out of its update mode without a flash (as when it is unplugged and plugged in
   * again): the drive goes, whatever is on it, and the keyboard comes back at the version it had. */
  async unplug() {
    if (!this._watch) return;
    clearInterval(this._watch);
    this._watch = null;
    rmSync(this.drive, { recursive: true, force: true });
    this.model.restart?.();
    if (!this._closed) await this.start();
  }

  /** The keyboard as a copy cut short leaves it: off the serial link, in its update mode, its drive holding
   * `partial` (part of a UF2 file, named `name`), until a whole UF2 file is written there. */
  async startInUpdateMode(partial = null, name = 'cortado.uf2') {
    await this._enterBootsel();
    if (partial) writeFileSync(join(this.drive, name), partial);
  }

  /** Whether the BOOTSEL drive is there. */
  driveShown() {
    return existsSync(join(this.drive, 'INFO_UF2.TXT'));
  }

  async _enterBootsel() {
    if (this._closed || this.driveShown()) return;
    this.device.vanish();
    await this.port.closed;
    if (this.holdDrive) await this.holdDrive;
    if (this._closed) return;
    mkdirSync(this.drive, { recursive: true });
    writeFileSync(join(this.drive, 'INDEX.HTM'), '<html><body>RP2</body></html>\n');
    writeFileSync(join(this.drive, 'INFO_UF2.TXT'), INFO_UF2);
    this._watch = setInterval(() => this._look(), this.lookMs);
  }

  _look() {
    if (!existsSync(this.drive)) return;
    for (const file of readdirSync(this.drive)) {
      if (!file.toLowerCase().endsWith('.uf2')) continue;
      let bytes;
      try {
        bytes = readFileSync(join(this.drive, file));
      } catch {
        continue;
      }
      if (!isWholeUf2(bytes)) continue;
      clearInterval(this._watch);
      this._watch = null;
      this.flashed.push({ name: file, bytes });
      rmSync(this.drive, { recursive: true, force: true });
      if (this.nextFw != null) this.model.options.fw = String(this.nextFw);
      this.model.restart?.();
      if (!this._closed) this.start().catch(() => {});
      return;
    }
  }

  async close() {
    this._closed = true;
    if (this._watch) clearInterval(this._watch);
    await this.port?.close();
    rmSync(this.drive, { recursive: true, force: true });
  }
}

// ------------------------------------------------------------------------------------------ wheel

/**
 * The wheel's serial bootloader in memory: 28 KiB of application flash behind the byte commands the
 * updater uses and those avrdude's AVR109 programmer asks.
 */
export class CaterinaPeer {
  static FLASH = 0x7000;

  constructor() {
    this.flash = new Uint8Array(CaterinaPeer.FLASH).fill(0xff);
    this.eeprom = new Uint8Array(0x400);
    /** One letter per complete command, in order. */
    this.commands = [];
    /** "E" received. */
    this.left = false;
    this._pending = [];
    this._address = 0; // word address
  }

  static needed(cmd) {
    const c = String.fromCharCode(cmd[0]);
    if (c === 'A') return 3;
    if (c === 'H' || c === 'g') return 4;
    if ('Tlxyfnq'.includes(c)) return 2;
    if (c === 'B') return cmd.length < 4 ? 4 : 4 + ((cmd[1] << 8) | cmd[2]);
    return 1;
  }

  /** Host bytes in; the bootloader's answer out. */
  feed(bytes) {
    const out = [];
    for (const b of bytes) {
      this._pending.push(b);
      if (this._pending.length >= CaterinaPeer.needed(this._pending)) {
        out.push(...this._run(this._pending));
        this._pending = [];
      }
    }
    return Uint8Array.from(out);
  }

  _run(cmd) {
    const c = String.fromCharCode(cmd[0]);
    this.commands.push(c);
    const ok = [0x0d];
    switch (c) {
      case 'S': return [...Buffer.from('CATERIN')];
      case 'V': return [0x31, 0x30];
      case 'v': return [0x3f];
      case 'p': return [0x53];
      case 'a': return [0x59];
      case 'b': return [0x59, 0x00, 0x80];
      case 't': return [0x44, 0x00];
      case 'T': case 'P': case 'L': case 'x': case 'y': case 'l': return ok;
      case 's': return [0x87, 0x95, 0x1e];
      case 'r': case 'F': case 'N': case 'Q': return [0xff];
      case 'e':
        this.flash.fill(0xff);
        return ok;
      case 'E':
        this.left = true;
        return ok;
      case 'A':
        this._address = (cmd[1] << 8) | cmd[2];
        return ok;
      case 'B': {
        const size = (cmd[1] << 8) | cmd[2];
        if (cmd[3] === 0x46) {
          const at = this._address * 2;
          for (let i = 0; i < size && at + i < this.flash.length; i++) this.flash[at + i] = cmd[4 + i];
          this._address += size >> 1;
        } else if (cmd[3] === 0x45) {
          for (let i = 0; i < size && this._address + i < this.eeprom.length; i++) this.eeprom[this._address + i] = cmd[4 + i];
          this._address += size;
        }
        return ok;
      }
      case 'g': {
        const size = (cmd[1] << 8) | cmd[2];
        const out = [];
        if (cmd[3] === 0x46) {
          const at = this._address * 2;
          for (let i = 0; i < size; i++) out.push(at + i < this.flash.length ? this.flash[at + i] : 0xff);
          this._address += size >> 1;
        } else {
          for (let i = 0; i < size; i++) out.push(this._address + i < this.eeprom.length ? this.eeprom[this._address + i] : 0xff);
          this._address += size;
        }
        return out;
      }
      default:
        return [0x3f];
    }
  }
}

/** Puts a byte peer ({feed(bytes) → bytes}) behind a raw pseudo-terminal linked at `<dir>/<name>`; with
 * `delayMs` each answer leaves that long after its command came (a slow bootloader). */
export async function attachBytePty(peer, { dir, name, socat = 'socat', delayMs = 0 }) {
  const path = join(dir, name);
  const proc = spawn(socat, ['-d', '-d', 'STDIO', `pty,raw,echo=0,link=${path}`], { stdio: ['pipe', 'pipe', 'pipe'] });
  let exited = false;
  const closed = new Promise((resolve) => proc.once('close', () => resolve()));
  proc.once('exit', () => {
    exited = true;
  });
  proc.once('error', () => {
    exited = true;
  });
  proc.stdin.on('error', () => {});
  let queue = Promise.resolve();
  proc.stdout.on('data', (chunk) => {
    const answer = peer.feed(chunk);
    if (!answer.length) return;
    const send = () => {
      if (!exited) proc.stdin.write(Buffer.from(answer));
    };
    if (!delayMs) send();
    else queue = queue.then(() => sleep(delayMs)).then(send);
  });
  for (let i = 0; i < 200 && !existsSync(path) && !exited; i++) await sleep(10);
  if (!existsSync(path)) {
    proc.kill('SIGKILL');
    throw new Error(`socat did not make ${path}`);
  }
  const close = async () => {
    if (!exited) proc.kill('SIGTERM');
    await closed;
  };
  return { path, closed, close };
}

/**
 * A wheel on a pseudo-terminal that answers "BOOTSEL" with its bootloader on `<dir>/<bootName>` (listed as
 * 2341:0036) until "E" or until `bootloaderMs` pass without a command; then it comes back on its own port. A bootloader whose flash
 * has its first page blank (a flash cut short: the pages are written last to first) has no firmware to go
 * back to and stays until a whole image is written. `bootloaders` keeps each peer for the test to read (with
 * `leftAt`, the time its "E" came). `answerDelayMs` slows every answer of the bootloader; `fields` go into
 * the wheel's identification line.
 */
export class BootselWheel {
  constructor({ model, serial = 'WHEEL1', dir, name = 'rueda', bootName = 'cargador', bootloaderMs = 8000, answerDelayMs = 0, fields }) {
    Object.assign(this, { model, serial, dir, name, bootName, bootloaderMs, answerDelayMs, fields });
    this.bootloaders = [];
    this.port = null;
    this.device = null;
    this._closed = false;
    this._boot = null;
  }

  /** The TEKO_SERIAL_PORTS entries: the wheel's port and its bootloader's (listed while it is there). */
  entries() {
    return [`${join(this.dir, this.name)}=cafe:4005:${this.serial}`, `${join(this.dir, this.bootName)}=2341:0036:`];
  }

  async start() {
    this.device = VirtualDevice.withModel(this.model, {
      kind: 'wheel',
      serial: this.serial,
      fields: this.fields,
      handler: (line) => {
        if (line === 'BOOTSEL') {
          setImmediate(() => this._enterBootloader());
          return undefined;
        }
        return this.model.handle(line) ?? undefined;
      },
    });
    this.port = await attachPty(this.device, { dir: this.dir, name: this.name });
    return this.port.entry;
  }

  /** The wheel as a flash cut short leaves it: only its bootloader is there, holding `flash` (its first
   * page blank by default), until an update writes it whole. */
  async startInBootloader(flash = new Uint8Array(CaterinaPeer.FLASH).fill(0xff)) {
    await this._enterBootloader(flash);
  }

  async _enterBootloader(flash) {
    if (this._closed || this._boot) return;
    if (this.device) {
      this.device.vanish();
      await this.port.closed;
    }
    const peer = new CaterinaPeer();
    if (flash) peer.flash.set(flash);
    this.bootloaders.push(peer);
    const origFeed = peer.feed.bind(peer);
    let leave = null;
    peer.feed = (bytes) => {
      const out = origFeed(bytes);
      // Like the real one, the bootloader waits for a quiet spell before it goes back to the firmware.
      if (this._bootTimer) {
        clearTimeout(this._bootTimer);
        this._bootTimer = setTimeout(stay, this.bootloaderMs);
      }
      // the answer to "E" reaches the host before the bootloader goes
      if (peer.left) {
        peer.leftAt ??= Date.now();
        setTimeout(() => leave?.(), 200 + this.answerDelayMs);
      }
      return out;
    };
    this._boot = await attachBytePty(peer, { dir: this.dir, name: this.bootName, delayMs: this.answerDelayMs });
    const blank = () => peer.flash[0] === 0xff && peer.flash[1] === 0xff;
    const stay = () => {
      if (blank() && !peer.left) this._bootTimer = setTimeout(stay, 500);
      else leave?.();
    };
    this._bootTimer = setTimeout(stay, this.bootloaderMs);
    leave = async () => {
      leave = null;
      clearTimeout(this._bootTimer);
      await this._boot.close();
      this._boot = null;
      if (!this._closed) await this.start().catch(() => {});
    };
  }

  async close() {
    this._closed = true;
    clearTimeout(this._bootTimer);
    await this._boot?.close();
    await this.port?.close();
  }
}
