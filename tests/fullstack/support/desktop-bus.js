// A private session bus for a test's program, with the desktop's side on it (support/desktop_bus.py): a
// StatusNotifier watcher, with or without a host that shows tray icons, and a notification server that records
// what it is asked to show. The bus starts no service of its own (no activation): only what the test puts there.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startPrivateBus } from './private-bus.js';

const here = dirname(fileURLToPath(import.meta.url));

// watcher: the StatusNotifier watcher is there from the start; host: and a host registered with it;
// notifications: a notification server is there (false: none, as on a bare window manager).
// Answers { env (the variables that put a program on this bus), said (what the desktop was asked, in order),
// command(text) (see desktop_bus.py), wait(pred, what), stop() }.
export async function startDesktopBus({ watcher = true, host = false, notifications = true } = {}) {
  const args = [...(watcher ? ['--watcher'] : []), ...(host ? ['--host'] : []), ...(notifications ? [] : ['--no-notifications'])];
  const bus = await startPrivateBus({ script: join(here, 'desktop_bus.py'), args, name: 'session', what: 'the desktop on the bus' });
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
    said: bus.said,
    wait: bus.wait,
    command: bus.send,
    stop: bus.stop,
  };
}
