// Device client benchmarks:
//  1. requests per second through the queue against the in-memory keyboard model (each reply line
//     delivered in a later event-loop turn, as the bridge delivers them);
//  2. the queue's own cost per request (request + offered reply, no bridge delay), with 1 and with
//     64 requests waiting ahead of it;
//  3. a full read of 8 profiles × 4 pages with GET_PROFILE: device lines and time.
import { performance } from 'node:perf_hooks';
import { createDeviceClient } from '../web/src/device-client.js';
import { KeyboardModel } from '../tests/virtual-device/vocabulary.js';
import { FakeBridge } from '../tests/web/support/fake-bridge.js';

async function connected(model) {
  const bridge = new FakeBridge({ model });
  const client = createDeviceClient({ bridge });
  client.startConnectionRouting();
  bridge.attach();
  await bridge.settle();
  return { bridge, client };
}

function row(name, value, unit) {
  console.log(`${name.padEnd(58)} ${value.toFixed(value < 10 ? 2 : 0).padStart(12)} ${unit}`);
}

async function throughModel(count) {
  const { client } = await connected(new KeyboardModel({ profiles: 2 }));
  for (let i = 0; i < 200; i++) await client.setKeymap(0, i % 24, 0, 4); // warm-up
  const start = performance.now();
  for (let i = 0; i < count; i++) await client.setKeymap(i & 1, i % 24, 0, 4 + (i % 20));
  const ms = performance.now() - start;
  row(`SET_KEYMAP through the queue and the model (${count})`, (count / ms) * 1000, 'req/s');
  row('  time per request', (ms * 1000) / count, 'µs');
}

async function queueCost(count, ahead) {
  const bridge = { sendCommand: () => true, onConnected() {}, onDisconnected() {}, onData() {}, getStatus: () => 'searching' };
  const client = createDeviceClient({ bridge });
  client.markConnected({ port: 'bench', raw: 'DALU_V4' });
  const waiting = [];
  for (let i = 0; i < ahead; i++) waiting.push(client.request(`WAIT:${i}`, { match: (l) => l === `NEVER:${i}`, timeout: 600000 }).catch(() => {}));
  const run = (n) => {
    let done = 0;
    for (let i = 0; i < n; i++) {
      client.request(`SET_KEYMAP:0:${i % 24}:0:4`, { match: (l) => l === `KEYMAP:OK:0:${i % 24}` }).then(() => { done += 1; });
      client.offerLine(`KEYMAP:OK:0:${i % 24}`);
    }
    return () => done;
  };
  run(2000);
  await new Promise((resolve) => setImmediate(resolve));
  const start = performance.now();
  const done = run(count);
  const syncMs = performance.now() - start;
  await new Promise((resolve) => setImmediate(resolve));
  const totalMs = performance.now() - start;
  if (done() !== count) throw new Error(`only ${done()} of ${count} requests completed`);
  row(`queue cost per request, ${ahead} waiting ahead (sync part)`, (syncMs * 1e6) / count, 'ns');
  row(`queue cost per request, ${ahead} waiting ahead (with completion)`, (totalMs * 1e6) / count, 'ns');
  client.markDisconnected();
  await Promise.all(waiting);
}

async function fullRead() {
  const model = new KeyboardModel({ profiles: 8, maxProfiles: 8, maxPages: 4 });
  for (let p = 0; p < 8; p++) {
    for (let page = 1; page < 4; page++) model.handle(`ADD_PAGE:${p}:0`);
    model.profiles[p].pages.forEach((pg, n) => pg.labels.forEach((_, slot) => { pg.labels[slot] = `P${p}.${n}.${slot}`; }));
  }
  const { bridge, client } = await connected(model);
  let lines = 0;
  bridge.onData(() => { lines += 1; });
  const start = performance.now();
  const profiles = [];
  for (let p = 0; p < 8; p++) profiles.push(await client.readProfile(p));
  const ms = performance.now() - start;
  const pages = profiles.reduce((n, profile) => n + profile.pages.length, 0);
  if (pages !== 32 || profiles[7].pages[3].labels[19] !== 'P7.3.19') throw new Error('the read did not give 8 × 4 pages');
  row('full read, 8 profiles × 4 pages: device lines', lines, 'lines');
  row('full read, 8 profiles × 4 pages: time', ms, 'ms');
  row('  time per device line', (ms * 1000) / lines, 'µs');
}

await throughModel(5000);
await queueCost(100000, 0);
await queueCost(100000, 64);
await fullRead();
