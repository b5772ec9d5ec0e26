// A private bus standing in for the system bus, with a stand-in of logind's Manager on it
// (support/logind_standin.py): it records every Inhibit call and the moment each lock's descriptor is closed.
// A program started with `env` (DBUS_SYSTEM_BUS_ADDRESS) takes its locks there.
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
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

const ended = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) resolve();
  else child.once('exit', resolve);
});

// Answers { env, said (what happened, in order, each with `at`, the time it was heard), on(fn) (called with
// each new line as it is heard), wait(pred, what), stop() }.
export async function startLogind() {
  const dir = mkdtempSync(join(tmpdir(), 'teko-system-bus-'));
  const file = join(dir, 'system.conf');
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
    // The stand-in reaches the private bus as its "session" bus; the program under test as its system bus.
    const standin = spawn('/usr/bin/python3', [join(here, 'logind_standin.py')], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['ignore', 'pipe', 'inherit'],
    });
    children.push(standin);
    const said = [];
    const listeners = [];
    createInterface({ input: standin.stdout }).on('line', (line) => {
      const entry = { ...JSON.parse(line), at: Date.now() };
      said.push(entry);
      for (const fn of listeners) fn(entry);
    });
    const wait = (pred, what, timeout = 20000) => waitFor(() => said.find(pred), { what, timeout });
    await wait((s) => s.ready, 'the stand-in on the bus');
    return { env: { DBUS_SYSTEM_BUS_ADDRESS: address }, said, on: (fn) => listeners.push(fn), wait, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}
