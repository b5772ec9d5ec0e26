// A private session bus for a test's program, with the desktop's side on it (support/desktop_bus.py): a
// StatusNotifier watcher, with or without a host that shows tray icons, and a notification server that records
// what it is asked to show. The bus starts no service of its own (no activation): only what the test puts there.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { waitFor } from './teko.js';

const here = dirname(fileURLToPath(import.meta.url));

const config = (dir) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

const ended = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) resolve();
  else child.once('exit', resolve);
});

// watcher: the StatusNotifier watcher is there from the start; host: and a host registered with it;
// notifications: a notification server is there (false: none, as on a bare window manager).
// Answers { env (the variables that put a program on this bus), said (what the desktop was asked, in order),
// command(text) (see desktop_bus.py), wait(pred, what), stop() }.
export async function startDesktopBus({ watcher = true, host = false, notifications = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'teko-bus-'));
  const file = join(dir, 'session.conf');
  writeFileSync(file, config(dir));
  const daemon = spawn('dbus-daemon', [`--config-file=${file}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const children = [daemon];
  const stop = async () => {
    for (const c of children.reverse()) c.kill();
    await Promise.all(children.map(ended));
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const address = await new Promise((resolve, reject) => {
      createInterface({ input: daemon.stdout }).once('line', (line) => resolve(line.trim()));
      daemon.once('exit', () => reject(new Error('dbus-daemon ended')));
    });
    const env = { DBUS_SESSION_BUS_ADDRESS: address };
    const args = [join(here, 'desktop_bus.py'), ...(watcher ? ['--watcher'] : []), ...(host ? ['--host'] : []),
      ...(notifications ? [] : ['--no-notifications'])];
    const desk = spawn('/usr/bin/python3', args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(desk);
    const said = [];
    createInterface({ input: desk.stdout }).on('line', (line) => said.push(JSON.parse(line)));
    const wait = (pred, what, timeout = 20000) => waitFor(() => said.find(pred), { what, timeout });
    await wait((s) => s.ready, 'the desktop on the bus');
    return {
      env,
      said,
      wait,
      command: (text) => desk.stdin.write(`${text}\n`),
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
