// Puts a VirtualDevice behind a pseudo-terminal made by socat: the program opens the terminal's path as a
// USB serial port (listed through TEKO_SERIAL_PORTS), socat carries its bytes to the device's feed() and
// the device's lines back. Node only.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readlinkSync, rmSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A fresh folder for the terminals' links; removed by removeLinkDir. */
export function makeLinkDir() {
  return mkdtempSync(join(tmpdir(), 'teko-vd-'));
}

export function removeLinkDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

/**
 * Starts socat with a pseudo-terminal linked at `<dir>/<name>` and wires it to the device.
 * @returns {Promise<{path: string, entry: string, device: object, closed: Promise<void>, close: () => Promise<void>}>}
 *   `entry` is this port's TEKO_SERIAL_PORTS entry (`path=vid:pid:serial`).
 * `lineDelayMs`: each line from the host reaches the device that long after the previous one was handled, as on a
 * keyboard as slow as the real one (its lines and their answers keep their order); 0 hands each chunk over at once.
 */
export async function attachPty(device, { dir, name, vid = 'cafe', pid = device.kind === 'wheel' ? '4005' : '4004', socat = 'socat', lineDelayMs = 0 } = {}) {
  if (!dir || !name) throw new Error('attachPty needs dir and name');
  const path = join(dir, name);
  const proc = spawn(socat, ['-d', '-d', 'STDIO', `pty,raw,echo=0,link=${path}`], { stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (s) => {
    log += s;
  });
  const closed = new Promise((resolve) => proc.once('close', () => resolve()));
  // The terminal socat linked at `path`, once seen. socat removes its link as it ends; one ended before it could
  // (a second signal arriving in its exit handler, a kill) leaves it, and whoever opens that path next opens
  // whatever terminal is given that number then. Such a link goes as soon as socat is gone, before `closed`,
  // and only while it still names socat's terminal.
  let terminal = null;
  let exited = false;
  const dropLink = () => {
    try {
      if (terminal != null && readlinkSync(path) === terminal) unlinkSync(path);
    } catch {
      // no link left
    }
  };
  const gone = () => {
    if (exited) return;
    exited = true;
    dropLink();
  };
  proc.once('exit', gone);
  proc.once('error', gone);
  // One signal per socat: a second one may reach it in its exit handler, before it removed its link.
  let signalled = false;
  const stop = () => {
    if (exited || signalled) return;
    signalled = true;
    proc.kill('SIGTERM');
  };
  proc.stdin.on('error', () => {});

  if (lineDelayMs > 0) {
    // One line at a time, each after the pause; bytes after the last newline go with the next line.
    let queue = Promise.resolve();
    proc.stdout.on('data', (chunk) => {
      for (let start = 0; start < chunk.length;) {
        const nl = chunk.indexOf(0x0a, start);
        const end = nl < 0 ? chunk.length : nl + 1;
        const piece = chunk.subarray(start, end);
        start = end;
        queue = nl < 0 ? queue.then(() => device.feed(piece)) : queue.then(() => sleep(lineDelayMs)).then(() => device.feed(piece));
      }
    });
  } else {
    proc.stdout.on('data', (chunk) => device.feed(chunk));
  }
  const offLine = device.onLine((line) => {
    if (!exited && proc.stdin.writable) proc.stdin.write(line + '\n');
  });
  const offVanish = device.onVanish(() => stop());
  // A game frame whose bytes stop coming times out even when nothing else arrives.
  const frameWatch = setInterval(() => {
    if (device.frameInProgress?.()) device.expireFrame();
  }, 50);
  frameWatch.unref?.();

  // socat makes the link as soon as it has its terminal; on a busy machine it may be a while before it runs.
  for (const end = Date.now() + 30000; Date.now() < end && !existsSync(path);) {
    if (exited) break;
    await sleep(10);
  }
  try {
    terminal = readlinkSync(path);
  } catch {
    terminal = null;
  }
  // socat gone while its link was being read: the link goes now.
  if (exited) dropLink();
  if (terminal == null || !existsSync(path)) {
    clearInterval(frameWatch);
    if (!exited) proc.kill('SIGKILL');
    offLine();
    offVanish();
    throw new Error(`socat did not make ${path}: ${log.trim()}`);
  }

  const close = async () => {
    clearInterval(frameWatch);
    offLine();
    offVanish();
    stop();
    await closed;
  };
  // `input`: the stream the device's bytes take, for a peer that writes whole buffers of lines itself (they go
  // in order with the device's own lines).
  return { path, entry: `${path}=${vid}:${pid}:${device.serial}`, device, closed, close, socatPid: proc.pid, input: proc.stdin };
}

/** The TEKO_SERIAL_PORTS value for several attached devices. */
export function serialPortsValue(attached) {
  return attached.map((a) => a.entry).join(';');
}
