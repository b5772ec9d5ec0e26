// The host's side of a virtual keyboard on a pseudo-terminal, for benchmarks that drive the interface's device
// client over a real serial line without the program.
import { constants, openSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import tty from 'node:tty';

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
  const listeners = [];
  let pending = '';
  input.on('data', (chunk) => {
    pending += chunk.toString('utf8');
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
// written so far), close() }.
export async function clientOverPty(model) {
  const dir = makeLinkDir();
  const device = VirtualDevice.withModel(model, { kind: 'keyboard', serial: 'KB1' });
  const attached = await attachPty(device, { dir, name: 'teclado' });
  const host = openHost(attached.path);
  let sent = 0;
  const bridge = {
    sendCommand: (text) => {
      sent += 1;
      host.write(Buffer.from(`${text}\n`));
      return Promise.resolve(true);
    },
    sendBytes: (bytes) => {
      sent += 1;
      host.write(Buffer.from(bytes));
      return Promise.resolve(true);
    },
    onConnected() {}, onDisconnected() {}, onData: (fn) => host.onLine(fn), getStatus: () => Promise.resolve('connected'),
  };
  const client = createDeviceClient({ bridge });
  client.startConnectionRouting();
  const fields = Object.fromEntries(device.identLine().split(':').slice(1).map((f) => f.split('=')));
  const info = { ...fields, device: 'DALU_V4', port: attached.path, raw: device.identLine() };
  client.markConnected(info);
  return {
    client, bridge, device, info, host,
    sent: () => sent,
    close: async () => {
      host.close();
      await attached.close();
      removeLinkDir(dir);
    },
  };
}
