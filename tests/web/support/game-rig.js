// A device client wired to the in-memory virtual keyboard, with a game loop whose beat and clock the test drives.
// Lines the keyboard sends reach the client in a later turn, like the host bridge delivers them.
import { createDeviceClient } from '../../../web/src/device-client.js';
import { createGameLoop } from '../../../web/src/games/loop.js';
import { VirtualDevice } from '../../virtual-device/device.js';
import { KeyboardModel } from '../../virtual-device/vocabulary.js';
import { FakeBridge } from './fake-bridge.js';

export class DeviceBridge extends FakeBridge {
  constructor(device, model) {
    super({ model });
    this.device = device;
    this.respond = (line) => {
      device.feed(`${line}\n`);
      return null;
    };
    device.onLine((line) => {
      if (this.attached) this.push(line);
    });
  }

  sendBytes(bytes) {
    if (!this.attached) return Promise.resolve(false);
    this.frames.push(Uint8Array.from(bytes));
    this.device.feed(Uint8Array.from(bytes));
    return Promise.resolve(true);
  }
}

export function manualBeat() {
  const beat = { callback: null, running: 0, periods: [] };
  beat.start = (cb, ms) => {
    beat.callback = cb;
    beat.running += 1;
    beat.periods.push(ms);
    return () => {
      beat.running -= 1;
      beat.callback = null;
    };
  };
  return beat;
}

// opts: model options, device options (`now` is shared by the device, the loop and the test).
export async function gameRig({ modelOptions = {}, deviceOptions = {} } = {}) {
  let t = 1000;
  const now = () => t;
  const model = new KeyboardModel({ clockUs: () => Math.floor(t * 1000) >>> 0, ...modelOptions });
  const device = VirtualDevice.withModel(model, { now, ...deviceOptions });
  const bridge = new DeviceBridge(device, model);
  const client = createDeviceClient({ bridge, now });
  client.startConnectionRouting();
  bridge.attach(device.identLine());
  await bridge.settle();
  const beat = manualBeat();
  const logged = [];
  const log = { error: (...a) => logged.push(a), warn: (...a) => logged.push(a) };
  const loop = createGameLoop({ client, now, metronome: beat.start, log });
  const rig = {
    model, device, bridge, client, beat, loop, logged, now,
    advance(ms) {
      t += ms;
    },
    // Runs `n` beats `ms` apart, letting the keyboard's replies arrive after each one.
    async beats(n = 1, ms = 4) {
      for (let i = 0; i < n; i++) {
        t += ms;
        beat.callback?.();
        await bridge.settle();
      }
    },
    settle: () => bridge.settle(),
  };
  return rig;
}
