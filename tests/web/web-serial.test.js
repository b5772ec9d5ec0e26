// The browser edition's serial link over a stand-in for the browser's serial interface whose ports are
// virtual keyboards, on a manual clock: probing, identification, lines, writes, losing and finding the port,
// the chooser, switching devices, the names the ports keep and the ports other tabs hold.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeClock } from './support/fake-clock.js';
import { FakeSerial } from '../browser/support/fake-serial.js';
import {
  createWebSerialLink, parseIdentification, createLineReader, BUSY_PORT_TEXT, PENDING_MACROS_TEXT, WRITE_FAILED_NOTICE,
  portLockName, loadOfName, newLoadId, portErrorText,
} from '../../web/src/web-serial.js';
import { installBrowserHost } from '../../web/src/host-browser.js';
import { createDeviceClient } from '../../web/src/device-client.js';
import { setHost } from '../../web/src/host.js';

// This load's id in the rig, and the name it gives the n-th port it sees.
const LOAD = 'x1';
const web = (n) => `web-${LOAD}-${n}`;

// heldElsewhere: the places of the ports whose lock another tab holds.
function rig(setups, { config = {}, heldElsewhere = [] } = {}) {
  const clock = new FakeClock(0);
  const serial = new FakeSerial(setups);
  const events = [];
  const notices = [];
  const logs = [];
  const started = [];
  const elsewhere = heldElsewhere.map((place) => portLockName(place, `web-otra-${place}`));
  const requested = [];
  const locks = {
    query: async () => ({ held: elsewhere.map((name) => ({ name })) }),
    request: async (name, options, fn) => {
      requested.push(name);
      return fn(elsewhere.includes(name) ? null : { name });
    },
  };
  const link = createWebSerialLink({
    serial,
    timers: clock,
    locks,
    load: LOAD,
    getConfig: () => config,
    beforeStart: (name) => started.push(name),
    notify: (...args) => notices.push(args),
    log: { warn: (...a) => logs.push(a.join(' ')), error: (...a) => logs.push(a.join(' ')) },
  });
  for (const name of ['connected', 'disconnected', 'data', 'error', 'searching', 'devices']) {
    link.on(name, (payload) => events.push({ name, payload, at: clock.now() }));
  }
  const named = (name) => events.filter((e) => e.name === name);
  return { clock, serial, link, events, named, notices, logs, started, requested };
}

// Times at which the page wrote "ACK" on a port.
const ackTimes = (port, writes) => writes.filter((w) => w.port === port && w.text === 'ACK\n').map((w) => w.at);

function recordWrites(r) {
  const writes = [];
  for (const port of r.serial.ports) {
    const feed = port.device.feed.bind(port.device);
    port.device.feed = (bytes) => {
      writes.push({ port, text: new TextDecoder().decode(bytes), at: r.clock.now() });
      return feed(bytes);
    };
  }
  return writes;
}

test('identification line: model, raw line, port, lower-cased fields that may overwrite them', () => {
  assert.equal(parseIdentification('KEY_EV:1:1:5', 'web-0'), null);
  assert.deepEqual(parseIdentification('  DALU_V4:fw=4.36:HOSTAPP=1:x=a=b:plain  ', 'web-2'), {
    device: 'DALU_V4', raw: 'DALU_V4:fw=4.36:HOSTAPP=1:x=a=b:plain', port: 'web-2', fw: '4.36', hostapp: '1', x: 'a',
  });
  assert.deepEqual(parseIdentification('DALU_WHEEL:port=otro:DEVICE=rueda', 'web-0'),
    { device: 'rueda', raw: 'DALU_WHEEL:port=otro:DEVICE=rueda', port: 'otro' });
  const odd = parseIdentification('DALU:__proto__=x:a=1', 'web-0');
  assert.equal(Object.getPrototypeOf(odd), Object.prototype);
  assert.equal(odd.a, '1');
});

test('line reception keeps a character cut between reads and drops blank lines', () => {
  const read = createLineReader();
  const bytes = new TextEncoder().encode('EV:NOMBRE:Canción\r\n\n  \nPING');
  const lines = [];
  for (const b of bytes) lines.push(...read(Uint8Array.of(b)));
  assert.deepEqual(lines, ['EV:NOMBRE:Canción']);
  assert.deepEqual(read(new TextEncoder().encode('\n')), ['PING']);
});

test('a silent device is probed at 0, 400, 1000, 1800 and 2800 ms, closed at 4000 and looked for every 3 s', async () => {
  const r = rig([{ granted: true, behaviour: 'silent' }]);
  const writes = recordWrites(r);
  const [port] = r.serial.ports;
  const first = r.link.connect();
  await r.clock.advance(3999);
  assert.equal(port.isOpen, true);
  assert.deepEqual(ackTimes(port, writes), [0, 400, 1000, 1800, 2800]);
  assert.deepEqual(port.openOptions[0], { baudRate: 115200, bufferSize: 16384 });
  assert.deepEqual(port.signals, [{ dataTerminalReady: true, requestToSend: true }]);
  await r.clock.advance(1);
  assert.equal(await first, false);
  assert.equal(port.isOpen, false, 'closed after the fifth probe');
  assert.equal(r.link.getStatus(), 'searching');
  assert.deepEqual(r.named('searching').map((e) => e.at), [4000]);
  assert.equal(r.named('connected').length, 0);
  // The retry opens it again 3 s later and probes it the same way; once the device answers it connects.
  await r.clock.advance(3000);
  assert.deepEqual(ackTimes(port, writes), [0, 400, 1000, 1800, 2800, 7000]);
  port.device.setBehaviour('normal');
  await r.clock.advance(400);
  assert.equal(r.link.getStatus(), 'connected');
  assert.deepEqual(r.named('connected').map((e) => e.at), [7400]);
  assert.equal(r.named('searching').length, 1);
  await r.clock.advance(20000);
  assert.equal(ackTimes(port, writes).length, 7, 'no probing once connected');
  assert.equal(r.named('connected').length, 1);
});

test('connects, names the port after the granted vendor ports, reports lines in order and lists the device', async () => {
  const r = rig([
    { granted: true, vendorId: 0x2341 },
    { granted: true, chunk: 1, options: { fields: { fw: '4.36' } } },
  ]);
  const kb = r.serial.ports[1];
  const ok = r.link.connect();
  await r.clock.advance(2000);
  assert.equal(await ok, true);
  const [connected] = r.named('connected');
  assert.equal(connected.payload.port, web(0), 'first of the vendor ports');
  assert.equal(connected.payload.raw, kb.device.identLine());
  assert.equal(connected.payload.device, 'DALU_V4');
  assert.deepEqual(await r.link.getDeviceInfo(), connected.payload);
  assert.deepEqual(await r.link.listDevices(), [{ port: web(0), serial: null, fw: kb.device.fields.fw, device: 'DALU_V4', active: true }]);
  assert.deepEqual(r.named('devices').at(-1).payload, await r.link.listDevices());

  kb.device.send('EV:NOMBRE:Canción de año');
  kb.device.key(3, true);
  // The same identification again is not a new connection; a changed one is.
  kb.device.send(kb.device.identLine());
  await r.clock.advance(10);
  assert.deepEqual(r.named('data').map((e) => e.payload.replace(/:\d+$/, '')), ['EV:NOMBRE:Canción de año', 'KEY_EV:3:1']);
  assert.equal(r.named('connected').length, 1);
  kb.device.send(`${kb.device.identLine()}:extra=1`);
  await r.clock.advance(10);
  assert.equal(r.named('connected').length, 2);
  assert.equal(r.named('connected')[1].payload.extra, '1');
});

test('writing: one line end, bytes, and a failed write reported and failing at once', async () => {
  const r = rig([{ granted: true }]);
  assert.equal(await r.link.sendCommand('GET_INFO'), undefined, 'no port: nothing written');
  assert.equal(await r.link.sendBytes([1, 2]), false);
  const ok = r.link.connect();
  await r.clock.advance(500);
  assert.equal(await ok, true);
  const [port] = r.serial.ports;
  await r.link.sendCommand('SET_NAME:0:Uno');
  await r.link.sendCommand('SET_NAME:0:Dos\n');
  const text = port.written.map((b) => new TextDecoder().decode(b)).join('');
  assert.ok(text.endsWith('SET_NAME:0:Uno\nSET_NAME:0:Dos\n'), JSON.stringify(text));
  assert.equal(await r.link.sendBytes(Uint8Array.of(0x47, 0x0a)), true);
  assert.deepEqual([...port.written.at(-1)], [0x47, 0x0a]);

  port.failWrites = 'cable suelto';
  const failure = 'No se pudo escribir en el puerto: cable suelto';
  await assert.rejects(r.link.sendCommand('SAVE'), { message: failure });
  // The errored writer is let go (the port is reopened as after a loss): nothing more is written to it.
  assert.equal(await r.link.sendBytes([1]), false);
  assert.deepEqual(r.named('error').map((e) => e.payload), [failure]);
  assert.deepEqual(r.notices, [[WRITE_FAILED_NOTICE, 'error', 6000]]);
});

test('the browser\'s serial errors are said in Spanish; one it does not name keeps its text', () => {
  const cases = [
    [new DOMException('The device has been lost.', 'NetworkError'), 'el aparato se ha desconectado.'],
    [new DOMException('Failed to open serial port.', 'NetworkError'), 'el sistema no deja abrirlo.'],
    [new DOMException('Buffer overrun', 'BufferOverrunError'), 'se han perdido datos (el búfer de lectura se llenó).'],
    [new DOMException('Parity error.', 'ParityError'), 'error de paridad en la línea serie.'],
    [new DOMException('cable suelto', 'NetworkError'), 'cable suelto'],
    ['sin objeto', 'sin objeto'],
  ];
  for (const [err, text] of cases) assert.equal(portErrorText(err), text, String(err?.message ?? err));
});

test('a port lost while a line is written: the failure says so in Spanish', async () => {
  const clock = new FakeClock(0);
  const serial = new FakeSerial([{ granted: true }]);
  const win = { navigator: { serial }, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout };
  const host = installBrowserHost(win, { timers: clock });
  const ok = host.link.connect();
  await clock.advance(500);
  assert.equal(await ok, true);
  serial.ports[0].failWrites = 'The device has been lost.';
  await assert.rejects(host.link.sendCommand('SAVE_STATE'), { message: 'No se pudo escribir en el puerto: el aparato se ha desconectado.' });
});

test('a request whose line cannot be written fails at once with the write error', async () => {
  const clock = new FakeClock(0);
  const serial = new FakeSerial([{ granted: true }]);
  const win = { navigator: { serial }, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout };
  const host = installBrowserHost(win, { timers: clock });
  setHost('desktop');
  const client = createDeviceClient({ bridge: win.dalu });
  client.startConnectionRouting();
  const ok = host.link.connect();
  await clock.advance(500);
  assert.equal(await ok, true);
  assert.equal(client.isConnected(), true);
  serial.ports[0].failWrites = 'se fue';
  const started = clock.now();
  await assert.rejects(client.request('GET_INFO', { match: () => true }), { message: 'No se pudo escribir en el puerto: se fue' });
  assert.equal(clock.now(), started, 'no time-out waited');
  assert.equal(client.pendingCount(), 0);
});

test('unplugged: disconnected, searching, and back when it is plugged in again', async () => {
  const r = rig([{ granted: true }]);
  const ok = r.link.connect();
  await r.clock.advance(500);
  assert.equal(await ok, true);
  const [port] = r.serial.ports;
  r.serial.unplug(port);
  await r.clock.advance(10);
  assert.equal(r.named('disconnected').length, 1);
  assert.equal(r.link.getStatus(), 'searching');
  assert.equal(await r.link.getDeviceInfo(), null);
  assert.deepEqual(r.named('devices').at(-1).payload, []);
  // Nothing to find meanwhile: the retries find no port.
  await r.clock.advance(6500);
  assert.equal(r.named('connected').length, 1);
  const again = r.serial.replug(port);
  await r.clock.advance(500);
  assert.equal(r.link.getStatus(), 'connected');
  assert.equal(r.named('connected').length, 2);
  assert.equal(again.lines()[0], 'ACK');
  assert.equal(r.named('disconnected').length, 1);
});

test('a port lost by a failed read is treated as lost and found again by the retry', async () => {
  const r = rig([{ granted: true }]);
  const ok = r.link.connect();
  await r.clock.advance(500);
  assert.equal(await ok, true);
  const [port] = r.serial.ports;
  port.controller().error(new Error('framing'));
  await r.clock.advance(10);
  assert.equal(r.named('disconnected').length, 1);
  assert.ok(r.logs.some((l) => l.startsWith('[web] la lectura del puerto se ha cortado: framing')), r.logs.join('|'));
  assert.equal(port.isOpen, false);
  await r.clock.advance(3500);
  assert.equal(r.link.getStatus(), 'connected');
});

test('the chooser: vendor filter, cancel, a busy port and any other failure', async () => {
  const busy = rig([{ busy: true }]);
  assert.equal(await busy.link.requestPort(), false);
  assert.deepEqual(busy.serial.requests, [{ filters: [{ usbVendorId: 0xcafe }] }]);
  assert.deepEqual(busy.named('error').map((e) => e.payload), [BUSY_PORT_TEXT]);

  const cancelled = rig([{}]);
  cancelled.serial.choice = () => null;
  assert.equal(await cancelled.link.requestPort(), false);
  assert.equal(cancelled.named('error').length, 0);

  const open = rig([{}]);
  const [port] = open.serial.ports;
  port.open = async () => {
    throw new TypeError('bufferSize demasiado grande');
  };
  assert.equal(await open.link.requestPort(), false);
  assert.deepEqual(open.named('error').map((e) => e.payload), ['No se pudo abrir el puerto: bufferSize demasiado grande']);

  const chosen = rig([{}]);
  const answer = chosen.link.requestPort();
  await chosen.clock.advance(500);
  assert.equal(await answer, true);
  assert.equal(chosen.link.getStatus(), 'connected');
});

test('selecting a device: the active one, the refusal while macros wait, and a switch', async () => {
  const r = rig([{ granted: true }, { granted: true, options: { fields: { fw: '4.30' } } }], { config: { macroStore: { pending: true } } });
  const ok = r.link.connect();
  await r.clock.advance(500);
  assert.equal(await ok, true);
  const [first] = r.serial.ports;
  assert.equal(await r.link.selectDevice(web(0)), true, 'already active');
  assert.equal(first.isOpen, true);
  assert.equal(await r.link.selectDevice(web(1)), false);
  assert.deepEqual(r.notices, [[PENDING_MACROS_TEXT, 'error', 6000]]);
  assert.equal(first.isOpen, true);

  const fresh = rig([{ granted: true }, { granted: true }]);
  const ok2 = fresh.link.connect();
  await fresh.clock.advance(500);
  assert.equal(await ok2, true);
  assert.equal(await fresh.link.selectDevice(web(7)), false);
  const switching = fresh.link.selectDevice(web(1));
  await fresh.clock.advance(500);
  assert.equal(await switching, true);
  assert.equal(fresh.serial.ports[0].isOpen, false);
  assert.equal(fresh.serial.ports[1].isOpen, true);
  assert.equal(fresh.named('disconnected').length, 1);
  assert.equal(fresh.named('connected').at(-1).payload.port, web(1));
  assert.deepEqual((await fresh.link.listDevices()).map((d) => [d.port, d.active]), [[web(0), false], [web(1), true]]);
});

test('a port keeps its name: the one in use lost, another takes over under its own, and the first comes back under a new one', async () => {
  const r = rig([{ granted: true }, { granted: true }]);
  const ok = r.link.connect();
  await r.clock.advance(500);
  assert.equal(await ok, true);
  const [a, b] = r.serial.ports;
  r.serial.unplug(a);
  await r.clock.advance(3500);
  assert.equal(r.named('connected').at(-1).payload.port, web(1));
  assert.equal(b.isOpen, true);
  const back = r.serial.replug(a);
  await r.clock.advance(10);
  assert.deepEqual((await r.link.listDevices()).map((d) => [d.port, d.active]), [[web(2), false], [web(1), true]]);
  assert.equal(await r.link.selectDevice(web(0)), false, 'the name of a port gone is no other port\'s');
  const switching = r.link.selectDevice(web(2));
  await r.clock.advance(500);
  assert.equal(await switching, true);
  assert.equal(back.isOpen, true);
  assert.equal(r.named('connected').at(-1).payload.port, web(2));
  assert.deepEqual(r.started, [web(0), web(1), web(2)]);
});

test('names: no two loads of the page give one name, and a name tells the load that gave it', async () => {
  const ids = new Set(Array.from({ length: 100 }, () => newLoadId()));
  assert.equal(ids.size, 100);
  for (const id of ids) assert.match(id, /^[0-9a-z]{6}$/);
  // Two tabs (or a tab and its reload) on the same granted ports.
  const serial = new FakeSerial([{ granted: true }, { granted: true }]);
  const [first, second] = await Promise.all(['a1', 'b2'].map(async (load) => {
    const link = createWebSerialLink({ serial, load, timers: new FakeClock(0) });
    return { load, names: (await link.listDevices()).map((d) => d.port) };
  }));
  assert.deepEqual(first.names, ['web-a1-0', 'web-a1-1']);
  assert.deepEqual(second.names, ['web-b2-0', 'web-b2-1']);
  for (const { load, names } of [first, second]) for (const name of names) assert.equal(loadOfName(name), load);
  for (const other of ['web-0', 'web-a1-', '/dev/ttyACM0', null]) assert.equal(loadOfName(other), null, String(other));
});

test('the lock of the port in use names its place among the granted ports, and follows it when one before it goes', async () => {
  const r = rig([{ granted: true }, { granted: true }, { granted: true }], { heldElsewhere: [0] });
  const ok = r.link.connect();
  await r.clock.advance(500);
  assert.equal(await ok, true);
  assert.equal(r.named('connected').at(-1).payload.port, web(1));
  assert.deepEqual(r.requested, [portLockName(1, web(1))]);
  r.serial.unplug(r.serial.ports[0]);
  await r.clock.advance(10);
  assert.deepEqual(r.requested, [portLockName(1, web(1)), portLockName(0, web(1))]);
  assert.equal(r.link.getStatus(), 'connected');
});

test('looking for a port: those another tab holds are tried last, and one that fails to open leaves the next', async () => {
  const CASES = [
    { name: 'the first held by another tab', setups: [{ granted: true }, { granted: true }], held: [0], port: web(1), untouched: 0 },
    { name: 'the first busy for another program', setups: [{ granted: true, busy: true }, { granted: true }], held: [], port: web(1) },
    { name: 'the free one busy, the one held by name free after all', setups: [{ granted: true }, { granted: true, busy: true }], held: [0], port: web(0) },
  ];
  for (const c of CASES) {
    const r = rig(c.setups, { heldElsewhere: c.held });
    const ok = r.link.connect();
    await r.clock.advance(500);
    assert.equal(await ok, true, c.name);
    assert.equal(r.named('connected').at(-1).payload.port, c.port, c.name);
    if (c.untouched !== undefined) assert.deepEqual(r.serial.ports[c.untouched].openOptions, [], `${c.name}: never opened`);
  }

  // A tab searching while the other tab holds the first keyboard: once the second is free, the retry takes it.
  const r = rig([{ granted: true, busy: true }, { granted: true, busy: true }], { heldElsewhere: [0] });
  assert.equal(await r.link.connect(), false);
  await r.clock.advance(3000 * 3);
  assert.equal(r.link.getStatus(), 'searching');
  r.serial.ports[1].busy = false;
  await r.clock.advance(3500);
  assert.equal(r.link.getStatus(), 'connected');
  assert.equal(r.named('connected').at(-1).payload.port, web(1));
});

test('without a serial interface nothing is listed and nothing connects', async () => {
  const link = createWebSerialLink({ serial: null });
  assert.deepEqual(await link.listDevices(), []);
  assert.equal(await link.connect(), false);
  assert.equal(await link.requestPort(), false);
  assert.equal(link.getStatus(), 'disconnected');
});
