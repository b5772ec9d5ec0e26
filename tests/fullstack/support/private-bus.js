// A private dbus-daemon of a test's own, with a python stand-in on it that tells what happens to it in JSON
// lines on its standard output, the first {"ready": true}. The bus starts no service of its own (no
// activation): only the stand-in is there, and whatever the program under test puts there.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { waitFor } from './teko.js';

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

// script, args: the stand-in, started with the bus as its session bus; name: what the bus stands for (in its
// folder's name); what: the stand-in as a failure to come up names it.
// Answers { address, said (the stand-in's lines, in order, each with `at`, the time it was heard), on(fn) (called
// with each new line as it is heard), wait(pred, what, timeout), send(text) (a line to the stand-in's standard
// input), stop() }.
export async function startPrivateBus({ script, args = [], name, what }) {
  const dir = mkdtempSync(join(tmpdir(), `teko-${name}-bus-`));
  const file = join(dir, 'bus.conf');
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
    const standin = spawn('/usr/bin/python3', [script, ...args], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['pipe', 'pipe', 'inherit'],
    });
    children.push(standin);
    const said = [];
    const listeners = [];
    createInterface({ input: standin.stdout }).on('line', (line) => {
      const entry = { ...JSON.parse(line), at: Date.now() };
      said.push(entry);
      for (const fn of listeners) fn(entry);
    });
    const wait = (pred, what, timeout = 60000) => waitFor(() => said.find(pred), { what, timeout });
    await wait((s) => s.ready, what);
    return {
      address,
      said,
      on: (fn) => listeners.push(fn),
      wait,
      send: (text) => standin.stdin.write(`${text}\n`),
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
