// Device lines through the page: mutated keyboard replies and events are routed by the device client while
// a profile read is waiting, and read by the profile, state and hash readers. Nothing may throw, the read
// must still end on its closing line, and the profile read back stays within the device's page limits.
//   node tests/fuzz/web_lines_fuzz.mjs [seconds] [seed]
import { createDeviceClient, collectStateLine, collectHashLine, parseStoreInfo, parseScreenReinit } from '../../web/src/device-client.js';
import { profileReader, MAX_DEVICE_PAGES } from '../../web/src/profile-model.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { FakeBridge } from '../web/support/fake-bridge.js';

const seconds = Number(process.argv[2] ?? 10);
let seed = Number(process.argv[3] ?? Date.now() % 2 ** 31);
const firstSeed = seed;
// A small fixed-quality generator, so that a failing run can be repeated from its seed.
function random() {
  seed = (seed * 1103515245 + 12345) % 2 ** 31;
  return seed / 2 ** 31;
}
const pick = (list) => list[Math.floor(random() * list.length)];

// Lines a keyboard really sends: its replies to the reads and some events.
const model = new KeyboardModel({ profiles: 3 });
const seeds = [
  model.identificationLine(),
  ...model.handle('GET_PROFILE:0'),
  ...model.handle('GET_PROFILE:1'),
  ...model.handle('GET_STATE'),
  ...model.handle('GET_HASH'),
  'KEY_EV:3:1:1234', 'MACRO:4', 'EV:SCR:GO:1:1e-300:4', 'EV:SCR:0:' + 'ff'.repeat(360), 'MSTORE:INFO:10:1a2b3c4d:4096',
  'OLEDREINIT:1', 'ERR:RANGE', 'GAME:SHOWN:1',
];
const pieces = [':', '::', '0', '-1', '253', '254', '9007199254740993', '1e400', 'NaN', 'PROF:0:', 'P', 'P252:', 'P99999999999999999999:',
  'PAGES:', 'LBL:', 'KEY:', 'ROT:', 'SCR:', 'OLEDMASK:', 'STATE:', 'HASH:', 'END', '\uFFFD', '\u0000', '<img src=x>', 'ñ', ' '];

function mutate(line) {
  let s = line;
  const rounds = 1 + Math.floor(random() * 4);
  for (let r = 0; r < rounds; r++) {
    const at = Math.floor(random() * (s.length + 1));
    switch (Math.floor(random() * 5)) {
      case 0: s = s.slice(0, at) + pick(pieces) + s.slice(at); break;
      case 1: s = s.slice(0, at) + s.slice(at + 1 + Math.floor(random() * 8)); break;
      case 2: s = s.slice(0, at); break;
      case 3: s = s.slice(0, at) + String.fromCharCode(Math.floor(random() * 0x3000)) + s.slice(at + 1); break;
      default: s = s + s.slice(at); break;
    }
  }
  return s;
}

function fail(why, lines) {
  console.error(`[fuzz] ${why} (semilla ${firstSeed})`);
  console.error(JSON.stringify(lines.slice(0, 60), null, 1));
  process.exit(1);
}

const bridge = new FakeBridge();
const client = createDeviceClient({ bridge });
client.startConnectionRouting();
bridge.attach(model.identificationLine());
await bridge.settle();

const end = Date.now() + seconds * 1000;
let runs = 0;
while (Date.now() < end) {
  const lines = [];
  const count = 1 + Math.floor(random() * 40);
  for (let i = 0; i < count; i++) lines.push(random() < 0.7 ? mutate(pick(seeds)) : pick(seeds));

  // Routing with a profile read waiting for its closing line.
  const reader = profileReader(0);
  let outcome = 'pending';
  const read = client.request('GET_PROFILE:0', { match: (l) => l === reader.end, collect: (l) => reader.collect(l), timeout: 60000 });
  read.then(() => { outcome = 'done'; }, (e) => { outcome = `failed: ${e.message}`; });
  try {
    for (const line of lines) bridge.push(line);
    bridge.push(reader.end);
    await bridge.settle();
  } catch (e) {
    fail(`routing threw ${e?.stack ?? e}`, lines);
  }
  await new Promise((r) => setImmediate(r));
  if (outcome !== 'done' && !outcome.startsWith('failed: ERR')) fail(`the read did not end on its line: ${outcome}`, lines);
  if (client.pendingCount() !== 0) fail('a request stayed in the queue', lines);
  let profile;
  try {
    profile = reader.finish();
  } catch (e) {
    fail(`the profile reader threw ${e?.stack ?? e}`, lines);
  }
  const pages = profile.pages.length;
  if (pages < 1 || pages > MAX_DEVICE_PAGES || profile.pageCount < 1 || profile.pageCount > profile.maxPages || profile.maxPages > MAX_DEVICE_PAGES)
    fail(`profile out of bounds: ${pages} pages, count ${profile.pageCount}, max ${profile.maxPages}`, lines);

  // The other readers, line by line.
  try {
    const state = {};
    const report = { count: 0, per: [], all: "" };
    for (const line of lines) {
      collectStateLine(state, line);
      collectHashLine(report, line);
      parseStoreInfo(line);
      parseScreenReinit(line);
    }
  } catch (e) {
    fail(`a reader threw ${e?.stack ?? e}`, lines);
  }
  runs++;
}
console.log(`[fuzz] ${runs} ejecuciones en ${seconds} s (semilla ${firstSeed})`);
