// A private bus standing in for the system bus, with a stand-in of logind's Manager on it
// (support/logind_standin.py): it records every Inhibit call and the moment each lock's descriptor is closed.
// A program started with `env` (DBUS_SYSTEM_BUS_ADDRESS) takes its locks there.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startPrivateBus } from './private-bus.js';

const here = dirname(fileURLToPath(import.meta.url));

// Answers { env, said (what happened, in order, each with `at`, the time it was heard), on(fn) (called with
// each new line as it is heard), wait(pred, what), stop() }.
export async function startLogind() {
  // The stand-in reaches the private bus as its "session" bus; the program under test as its system bus.
  const bus = await startPrivateBus({ script: join(here, 'logind_standin.py'), name: 'system', what: 'the stand-in on the bus' });
  return { env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address }, said: bus.said, on: bus.on, wait: bus.wait, stop: bus.stop };
}
