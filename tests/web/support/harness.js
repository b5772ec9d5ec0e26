// A device client connected to a KeyboardModel through the in-memory bridge.
import { createDeviceClient } from '../../../web/src/device-client.js';
import { KeyboardModel } from '../../virtual-device/vocabulary.js';
import { FakeBridge } from './fake-bridge.js';

export async function connectedClient({ model = new KeyboardModel(), line, now } = {}) {
  const bridge = new FakeBridge({ model });
  const client = createDeviceClient({ bridge, now });
  client.startConnectionRouting();
  bridge.attach(line);
  await bridge.settle();
  return { model, bridge, client };
}

// Every device event of a client, as [name, payload] pairs.
export function recordEvents(client, names = ['connected', 'disconnected', 'tx', 'rx', 'response', 'telemetry']) {
  const seen = [];
  for (const name of names) client.onDeviceEvent(name, (payload) => seen.push([name, payload]));
  return seen;
}
