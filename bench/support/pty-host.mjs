// The host's side of a virtual keyboard on a pseudo-terminal, for benchmarks that drive the interface's device
// client over a real serial line without the program.
import { constants, openSync, closeSync, readSync, writeSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

// The host's end of the terminal as a serial port: raw, 115200 baud, reads polled without blocking the loop.
export function openHost(path) {
  execFileSync('stty', ['-F', path, '115200', 'raw', '-echo']);
  const fd = openSync(path, constants.O_RDWR | constants.O_NONBLOCK | constants.O_NOCTTY);
  const buf = Buffer.alloc(65536);
  const listeners = [];
  let pending = '';
  let queued = Buffer.alloc(0);
  const flush = () => {
    while (queued.length) {
      let n = 0;
      try {
        n = writeSync(fd, queued, 0, queued.length);
      } catch (err) {
        if (err.code === 'EAGAIN') return;
        throw err;
      }
      queued = queued.subarray(n);
    }
  };
  const poll = setInterval(() => {
    flush();
    for (;;) {
      let n = 0;
      try {
        n = readSync(fd, buf, 0, buf.length, null);
      } catch {
        n = 0;
      }
      if (n <= 0) break;
      pending += buf.subarray(0, n).toString('utf8');
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl).trim();
        pending = pending.slice(nl + 1);
        if (line) for (const fn of listeners) fn(line);
      }
    }
  }, 1);
  return {
    write(bytes) {
      queued = queued.length ? Buffer.concat([queued, bytes]) : Buffer.from(bytes);
      flush();
    },
    onLine: (fn) => listeners.push(fn),
    close: () => {
      clearInterval(poll);
      closeSync(fd);
    },
  };
}
