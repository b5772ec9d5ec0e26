// The real program and virtual devices on pseudo-terminals: finding and identifying the keyboard, its heartbeat,
// its lines reaching the page, the page's commands reaching it, unplugging and plugging back, a wheel beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { collectSerialEvents, openSession, sandbox, waitFor } from './support/teko.js';
import { DeviceBench, hasLine } from './support/devices.js';

const call = (session, expr) => session.evalAsync(`return await ${expr};`);
const logOf = (box) => {
  try {
    return readFileSync(join(box.dataDir, 'dalu.log'), 'utf8');
  } catch {
    return '';
  }
};
const countOf = (lines, line) => lines.filter((l) => l === line).length;

test('a keyboard plugged in is found, identified, kept informed and heard; unplugged and back, it is seen both times', async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  const kbPath = bench.port('teclado', 'keyboard', 'KB1');
  let session;
  try {
    // The program starts with the port named but nothing behind it yet, so the page listens from the start.
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const events = await collectSerialEvents(session);
    assert.deepEqual(await call(session, 'window.dalu.getStatus()'), { ok: 'searching' });
    assert.deepEqual(await call(session, 'window.dalu.getDeviceInfo()'), { ok: null });

    let kb = await bench.plug('teclado');
    const connected = await events.wait((e) => e.event === 'serial:connected', { what: 'serial:connected' });
    // The information object: the identification's fields, then device, raw and port.
    const info = connected.payload;
    assert.equal(info.device, 'DALU_V4');
    assert.equal(info.raw, kb.identLine());
    assert.equal(info.port, kbPath);
    for (const [k, v] of Object.entries(kb.fields)) assert.equal(info[k], v, `field ${k}`);
    // The program asked who it was, then told it a host application is there.
    assert.equal(kb.received[0], 'ACK');
    await waitFor(() => kb.hostAppCount >= 1, { what: 'HOST_APP:1' });
    assert.ok(kb.received.indexOf('HOST_APP:1') > kb.received.indexOf('ACK'));
    assert.deepEqual(await call(session, 'window.dalu.getStatus()'), { ok: 'connected' });
    assert.deepEqual(await call(session, 'window.dalu.getDeviceInfo()'), { ok: info });
    const devices = await call(session, 'window.dalu.listDevices()');
    assert.deepEqual(devices.ok, [{ port: kbPath, serial: 'KB1', fw: kb.fields.fw, device: 'DALU_V4', active: true }]);

    // The keyboard's lines reach the page in order, Spanish text intact.
    let since = await events.mark();
    kb.tap(5);
    kb.send('EV:NOMBRE:Canción de año, pingüino');
    const [down, up, named] = kb.sent.slice(-3);
    const first = await events.wait((e) => e.event === 'serial:data' && e.payload === down, { since, what: down });
    const second = await events.wait((e) => e.event === 'serial:data' && e.payload === up, { since, what: up });
    const third = await events.wait((e) => e.event === 'serial:data' && e.payload === named, { since, what: named });
    assert.ok(first.index < second.index && second.index < third.index, 'lines arrive in the order sent');
    // The active keyboard's lines are not telemetry of another device.
    assert.ok(!(await events.read(since)).some((e) => e.event === 'serial:telemetria'));

    // The page's commands reach the keyboard, text and raw bytes alike, Spanish text intact; the answers come back.
    since = await events.mark();
    assert.deepEqual(await call(session, 'window.dalu.sendCommand("ECO:señal 1")'), { ok: true });
    await events.wait((e) => e.event === 'serial:data' && e.payload === 'ECO:OK:señal 1', { since, what: 'ECO:OK:señal 1' });
    assert.equal(countOf(kb.received, 'ECO:señal 1'), 1);
    assert.deepEqual(await call(session, 'window.dalu.sendBytes(new TextEncoder().encode("ECO:señal 2\\n"))'), { ok: true });
    await events.wait((e) => e.event === 'serial:data' && e.payload === 'ECO:OK:señal 2', { since, what: 'ECO:OK:señal 2' });
    assert.equal(countOf(kb.received, 'ECO:señal 2'), 1);

    // The log tells which keyboard was found and made active; the configuration remembers it.
    await waitFor(() => logOf(box).includes(`[serie] ACTIVO: ${kbPath} (KB1)`), { what: 'ACTIVO in dalu.log' });
    assert.ok(logOf(box).includes(`[serie] CONECTADO: fw ${kb.fields.fw} en ${kbPath} (KB1)`), logOf(box));
    const config = JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
    assert.equal(config.tecladoDeLasMacros, 'KB1');

    // Unplugged: the page hears of it and the link is searching again.
    since = await events.mark();
    await bench.unplug('teclado');
    await events.wait((e) => e.event === 'serial:disconnected', { since, what: 'serial:disconnected' });
    assert.deepEqual(await call(session, 'window.dalu.getStatus()'), { ok: 'searching' });
    assert.deepEqual(await call(session, 'window.dalu.sendCommand("ECO:nadie")'), { ok: false });
    await waitFor(() => logOf(box).includes(`[serie] DESCONECTADO de ${kbPath}`), { what: 'DESCONECTADO in dalu.log' });

    // Plugged back: found again at the next scan, identified and told of the host again; its lines flow again.
    since = await events.mark();
    kb = await bench.plug('teclado');
    const again = await events.wait((e) => e.event === 'serial:connected', { since, what: 'serial:connected again' });
    assert.equal(again.payload.port, kbPath);
    assert.equal(again.payload.raw, kb.identLine());
    await waitFor(() => kb.hostAppCount >= 1, { what: 'HOST_APP:1 after the return' });
    since = await events.mark();
    kb.knob(2, -3);
    await events.wait((e) => e.event === 'serial:data' && e.payload === 'ENC:2:-3', { since, what: 'ENC:2:-3' });
    const log = logOf(box);
    assert.equal(log.split('\n').filter((l) => l.includes(`[serie] CONECTADO: fw ${kb.fields.fw} en ${kbPath} (KB1)`)).length, 2, log);
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});

test('a wheel beside the active keyboard mirrors, its events arrive as telemetry; chosen, it becomes the active device', async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  const kbPath = bench.port('teclado', 'keyboard', 'KB1');
  const wheelPath = bench.port('rueda', 'wheel', 'WHEEL1');
  // The keyboard this computer already knows.
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ tecladoDeLasMacros: 'KB1' }), { mode: 0o600 });
  let session;
  try {
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const events = await collectSerialEvents(session);
    // The keyboard first: a wheel found alone this long after the start would be made active in its place.
    const kb = await bench.plug('teclado');
    const connected = await events.wait((e) => e.event === 'serial:connected', { what: 'serial:connected' });
    assert.equal(connected.payload.port, kbPath);
    assert.equal(connected.payload.device, 'DALU_V4');
    let since = await events.mark();
    const wheel = await bench.plug('rueda');
    // The wheel, identified but not active, is asked to mirror its events and hears the heartbeat too.
    await waitFor(() => wheel.mirroring && wheel.hostAppCount >= 1, { what: 'MIRROR:1 and HOST_APP:1 on the wheel' });
    assert.ok(wheel.received.indexOf('MIRROR:1') > wheel.received.indexOf('ACK'));
    assert.ok(!(await events.read(since)).some((e) => e.event === 'serial:connected' || e.event === 'serial:disconnected'),
      'the active keyboard stays active');
    const listed = await waitFor(async () => {
      const r = await call(session, 'window.dalu.listDevices()');
      return r.ok?.length === 2 ? r.ok : null;
    }, { what: 'both devices listed' });
    const byPort = (a, b) => a.port.localeCompare(b.port);
    assert.deepEqual(listed.sort(byPort), [
      { port: kbPath, serial: 'KB1', fw: kb.fields.fw, device: 'DALU_V4', active: true },
      { port: wheelPath, serial: 'WHEEL1', fw: wheel.fields.fw, device: 'DALU_WHEEL', active: false },
    ].sort(byPort));

    // The wheel's event lines come as telemetry with its port; its other lines raise nothing; the keyboard's
    // lines still come as the active device's data.
    since = await events.mark();
    wheel.send('EV:NADA:1');
    wheel.wheel(3, 1024);
    kb.tap(7);
    const keyUp = kb.sent.at(-1);
    const tele = await events.wait((e) => e.event === 'serial:telemetria' && e.payload.line === 'WHEEL:3:1024',
      { since, what: 'serial:telemetria' });
    assert.deepEqual(tele.payload, { port: wheelPath, line: 'WHEEL:3:1024' });
    await events.wait((e) => e.event === 'serial:data' && e.payload === keyUp, { since, what: 'keyboard line' });
    const after = await events.read(since);
    assert.ok(!after.some((e) => JSON.stringify(e.payload).includes('EV:NADA')), JSON.stringify(after));
    assert.ok(!after.some((e) => e.event === 'serial:data' && String(e.payload).startsWith('WHEEL:')));

    // Chosen from the page, the wheel becomes active: the keyboard is let go (and asked to mirror), and the
    // roles of their lines swap.
    since = await events.mark();
    const mirrorsBefore = countOf(kb.received, 'MIRROR:1');
    assert.deepEqual(await call(session, `window.dalu.selectDevice(${JSON.stringify(wheelPath)})`), { ok: true });
    const off = await events.wait((e) => e.event === 'serial:disconnected', { since, what: 'serial:disconnected' });
    const on = await events.wait((e) => e.event === 'serial:connected', { since, what: 'serial:connected (wheel)' });
    assert.ok(off.index < on.index);
    assert.equal(on.payload.device, 'DALU_WHEEL');
    assert.equal(on.payload.port, wheelPath);
    await waitFor(() => countOf(kb.received, 'MIRROR:1') > mirrorsBefore, { what: 'MIRROR:1 on the keyboard' });
    since = await events.mark();
    wheel.wheel(-2, 7);
    kb.knob(1, 4);
    await events.wait((e) => e.event === 'serial:data' && e.payload === 'WHEEL:-2:7', { since, what: 'wheel data' });
    // (Asked to mirror, the keyboard also streams its screens as telemetry.)
    const kbTele = await events.wait((e) => e.event === 'serial:telemetria' && e.payload.line === 'ENC:1:4',
      { since, what: 'keyboard telemetry' });
    assert.deepEqual(kbTele.payload, { port: kbPath, line: 'ENC:1:4' });
    assert.equal(JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8')).tecladoDeLasMacros, 'WHEEL1');

    // The heartbeat goes on while the link is quiet.
    const beats = kb.hostAppCount;
    await waitFor(() => kb.hostAppCount > beats, { what: 'a later HOST_APP:1', timeout: 15000 });
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});
