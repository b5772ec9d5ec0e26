// The host's side of a virtual keyboard on a pseudo-terminal, for benchmarks that drive the interface's device
// client over a real serial line without the program.
import { constants, openSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import tty from 'node:tty';
import { performance } from 'node:perf_hooks';

import { createDeviceClient } from '../../web/src/device-client.js';
import { VirtualDevice } from '../../tests/virtual-device/device.js';
import { attachPty, makeLinkDir, removeLinkDir } from '../../tests/virtual-device/pty.js';

// The host's end of the terminal as a serial port: raw, 115200 baud, read and written through the event loop
// (a terminal stream for each direction: the loop is woken when bytes arrive or the terminal takes more).
export function openHost(path) {
  execFileSync('stty', ['-F', path, '115200', 'raw', '-echo']);
  const flags = constants.O_RDWR | constants.O_NOCTTY;
  const input = new tty.ReadStream(openSync(path, flags));
  const output = new tty.WriteStream(openSync(path, flags));
  // A terminal stream writes synchronously by default: a write the terminal has no room for would then hold the
  // whole process, the keyboard's side too (it runs here, behind socat), and neither side could drain the other.
  // Queued instead, the write goes on when the terminal takes more.
  output._handle.setBlocking(false);
  const listeners = [];
  let pending = '';
  // decoded as a stream: a character whose bytes come in two reads is not broken in two
  input.setEncoding('utf8');
  input.on('data', (text) => {
    pending += text;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl).trim();
      pending = pending.slice(nl + 1);
      if (line) for (const fn of listeners) fn(line);
    }
  });
  input.on('error', () => {});
  output.on('error', () => {});
  return {
    write(bytes) {
      output.write(Buffer.from(bytes));
    },
    onLine: (fn) => listeners.push(fn),
    close: () => {
      input.destroy();
      output.destroy();
    },
  };
}

// A virtual keyboard over `model` behind a pseudo-terminal, and the interface's device client on the host's end,
// routing and marked connected. Answers { client, bridge, device, info, host, sent() (commands and frames
// written so far), record(), replay(trace), saveState(), loadState(saved), close() }.
//
// record() starts taking down the link's traffic in the order it went: each command or frame the host wrote and
// each line the keyboard sent; the function it answers stops and answers that trace. replay(trace) writes the
// trace's commands and frames again over the same terminal, bare: each one written, then the keyboard's lines
// that came after it in the trace awaited on the terminal's 'data' events before the next is written (the client
// hears nothing meanwhile). Every line read is compared with the recorded one, so a replay that goes out of step
// fails instead of timing something else. Answers the replay's milliseconds. The keyboard must first be brought
// to the state it had when the trace began (saveState() then, loadState() before the replay).
export async function clientOverPty(model) {
  const dir = makeLinkDir();
  const device = VirtualDevice.withModel(model, { kind: 'keyboard', serial: 'KB1' });
  const attached = await attachPty(device, { dir, name: 'teclado' });
  const host = openHost(attached.path);
  let sent = 0;
  let trace = null; // while recording: {writes, after, lines}
  let bare = null; // while replaying: the replay's reader of the keyboard's lines
  const clientListeners = [];
  host.onLine((line) => {
    if (bare) {
      bare(line);
      return;
    }
    trace?.lines.push(line);
    for (const fn of clientListeners) fn(line);
  });
  const write = (bytes) => {
    sent += 1;
    if (trace) {
      trace.writes.push(bytes);
      trace.after.push(trace.lines.length);
    }
    host.write(bytes);
    return Promise.resolve(true);
  };
  const bridge = {
    sendCommand: (text) => write(Buffer.from(`${text}\n`)),
    sendBytes: (bytes) => write(Buffer.from(bytes)),
    onConnected() {}, onDisconnected() {}, onData: (fn) => clientListeners.push(fn), getStatus: () => Promise.resolve('connected'),
  };
  const client = createDeviceClient({ bridge });
  client.startConnectionRouting();
  const fields = Object.fromEntries(device.identLine().split(':').slice(1).map((f) => f.split('=')));
  const info = { ...fields, device: 'DALU_V4', port: attached.path, raw: device.identLine() };
  client.markConnected(info);

  const record = () => {
    if (trace) throw new Error('already recording');
    trace = { writes: [], after: [], lines: [] };
    return () => {
      const done = trace;
      trace = null;
      if (client.pendingCount()) throw new Error('the trace ended with requests still awaiting their replies');
      // the lines each write waits for: all the lines that came before the next write (or the trace's end)
      const until = done.after.slice(1).concat(done.lines.length);
      return { writes: done.writes, until, lines: done.lines };
    };
  };

  const replay = (recorded, { timeoutMs = 60000 } = {}) => new Promise((resolve, reject) => {
    let read = 0;
    let step = 0;
    let failed = false;
    const end = (err, ms) => {
      clearTimeout(stuck);
      bare = null;
      if (err) reject(err);
      else resolve(ms);
    };
    // no reply to wait for is a broken trace, not a slow floor
    const stuck = setTimeout(() => {
      failed = true;
      end(new Error(`the replay stalled at write ${step} of ${recorded.writes.length}, after ${read} of ${recorded.lines.length} lines`));
    }, timeoutMs);
    let start = 0;
    // writes every step whose recorded lines are all in, then waits for the next line
    const advance = () => {
      while (step < recorded.writes.length && read >= (step === 0 ? 0 : recorded.until[step - 1])) {
        host.write(recorded.writes[step]);
        step += 1;
      }
      if (step === recorded.writes.length && read >= recorded.until.at(-1)) end(null, performance.now() - start);
    };
    bare = (line) => {
      if (failed) return;
      const want = recorded.lines[read];
      if (line !== want) {
        failed = true;
        end(new Error(`the replay went out of step at line ${read}: read ${JSON.stringify(line.slice(0, 60))}, recorded ${JSON.stringify(want?.slice(0, 60))}`));
        return;
      }
      read += 1;
      advance();
    };
    if (!recorded.writes.length) {
      end(null, 0);
      return;
    }
    start = performance.now();
    advance();
  });

  // The keyboard's whole state: the model's working copy, flash, byte stores and runtime, and whether the link
  // streams its screens.
  const saveState = () => structuredClone({
    ram: model.ram, flash: model.flash, stores: model.stores, runtime: model.runtime, mirroring: device.mirroring,
  });
  const loadState = (saved) => {
    const copy = structuredClone(saved);
    model.ram = copy.ram;
    model.flash = copy.flash;
    model.stores = copy.stores;
    model.runtime = copy.runtime;
    device.mirroring = copy.mirroring;
  };

  return {
    client, bridge, device, info, host,
    sent: () => sent,
    record, replay, saveState, loadState,
    close: async () => {
      host.close();
      await attached.close();
      removeLinkDir(dir);
    },
  };
}
