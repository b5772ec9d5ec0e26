import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createStore, storeDefaults } from '../../web/src/store.js';
import { createDeviceClient } from '../../web/src/device-client.js';
import { FakeBridge } from './support/fake-bridge.js';
import { recordEvents } from './support/harness.js';

describe('store', () => {
  test('starts with its defaults, and its operations stay out of its fields', () => {
    const { store } = createStore();
    assert.deepEqual({ ...store }, storeDefaults());
    assert.equal(store.maxProfiles, 8);
    assert.deepEqual(store.scroll, { detentsPerRev: 21, invert: false, hires: false });
    assert.equal(typeof store.notify, 'function');
    assert.deepEqual(Object.keys(JSON.parse(JSON.stringify(store))).sort(), Object.keys(storeDefaults()).sort());
  });

  test('notify runs every subscriber in order; a failing one is logged and skipped', (t) => {
    const { store } = createStore();
    const logged = t.mock.method(console, 'error', () => {});
    const calls = [];
    store.subscribe((s) => calls.push(['a', s]));
    store.subscribe(() => { throw new Error('roto'); });
    const off = store.subscribe(() => calls.push(['c']));
    store.notify();
    assert.deepEqual(calls.map((c) => c[0]), ['a', 'c']);
    assert.equal(calls[0][1], store);
    assert.equal(logged.mock.calls.length, 1);
    assert.equal(logged.mock.calls[0].arguments[0], 'Error en un suscriptor de store.notify():');
    assert.equal(logged.mock.calls[0].arguments[1].message, 'roto');
    off();
    store.notify();
    assert.deepEqual(calls.map((c) => c[0]), ['a', 'c', 'a']);
  });

  test('markEdited counts, marks dirty and notifies', () => {
    const { store, markEdited, editCount } = createStore();
    let notified = 0;
    store.subscribe(() => { notified += 1; });
    assert.equal(editCount(), 0);
    markEdited();
    markEdited();
    assert.deepEqual([editCount(), store.dirty, notified], [2, true, 2]);
  });

  test('profile and page helpers', () => {
    const ops = createStore();
    const { store } = ops;
    const two = { name: 'A', pageCount: 2, pages: [{ id: 0 }, { id: 1 }] };
    const bare = { name: 'B', pages: [{ id: 0 }, { id: 1 }, { id: 2 }] };
    store.profiles = [two, bare];
    store.activeProfileIdx = 1;
    store.pageIdx = 2;
    assert.equal(ops.profileAt(), bare);
    assert.equal(ops.profileAt(0), two);
    assert.equal(ops.profileAt(5), null);
    assert.equal(ops.pageOf(bare).id, 2);
    assert.equal(ops.pageOf(two).id, 0, 'a profile with fewer pages than pageIdx gives its page 0');
    assert.equal(ops.pageOf(two, 1).id, 1);
    assert.equal(ops.pageOf(null), null);
    assert.equal(ops.pageOf({ pages: [] }), null);
    assert.deepEqual([ops.pageCountOf(two), ops.pageCountOf(bare), ops.pageCountOf(null), ops.pageCountOf({ pages: [] })], [2, 3, 1, 1]);
    assert.deepEqual([ops.maxPagesAllowed(), ops.pagesSupported()], [1, false]);
    store.maxPages = 0;
    assert.equal(ops.maxPagesAllowed(), 1);
    store.maxPages = 4;
    assert.deepEqual([ops.maxPagesAllowed(), ops.pagesSupported()], [4, true]);
  });

  test('profile styles repeat every eight profiles', () => {
    const { profileStyle } = createStore();
    assert.deepEqual(profileStyle(0), { icon: 'profiles', accent: '#7d7aff' });
    assert.deepEqual(profileStyle(9), { icon: 'pencil', accent: '#ff375f' });
    assert.deepEqual(profileStyle(15), { icon: 'fill', accent: '#ffd60a' });
  });

  test('filmingLocked', () => {
    const rows = [
      [{}, false],
      [{ rodajeEstado: 'apagado' }, false],
      [{ rodajeEstado: 'activo' }, true],
      [{ rodajeEstado: 'activando' }, true],
      [{ rodajeOcupado: true }, true],
      [{ rodajeEstado: 'activo', deviceInfo: { device: 'DALU_WHEEL' } }, false],
      [{ rodajeOcupado: true, deviceInfo: { device: 'DALU_V4' } }, true],
    ];
    for (const [fields, expected] of rows) {
      const { store, filmingLocked } = createStore();
      Object.assign(store, fields);
      assert.equal(filmingLocked(), expected, JSON.stringify(fields));
    }
  });
});

describe('connection routing', () => {
  function routed(bridge = new FakeBridge()) {
    const client = createDeviceClient({ bridge });
    const events = recordEvents(client, ['connected', 'disconnected', 'searching', 'devices', 'telemetria', 'error']);
    client.startConnectionRouting();
    return { bridge, client, events };
  }

  test('a bridge lacking an event member still gets every other event through', async () => {
    for (const member of ['onConnected', 'onDisconnected', 'onData', 'onSearching', 'onDevices', 'onError']) {
      const bridge = new FakeBridge();
      bridge[member] = undefined;
      const { client, events } = routed(bridge);
      const lines = [];
      client.onDeviceEvent('telemetry', (line) => lines.push(line));
      bridge.emit('connected', { port: 'virtual-0', raw: 'DALU_V4' });
      bridge.emit('data', 'EV:KEY:1:1');
      bridge.emit('searching');
      bridge.emit('error', 'x');
      bridge.emit('disconnected');
      const expected = [
        member !== 'onConnected' && 'connected', member !== 'onSearching' && 'searching',
        member !== 'onError' && 'error', member !== 'onDisconnected' && 'disconnected',
      ].filter(Boolean);
      assert.deepEqual(events.map(([name]) => name), expected, member);
      assert.deepEqual(lines, member === 'onData' ? [] : ['EV:KEY:1:1'], member);
    }
  });

  test('the same port and identification line announce one connection', async () => {
    const { bridge, client, events } = routed();
    const info = bridge.attach('DALU_V4:fw=4.36');
    bridge.emit('connected', { ...info });
    assert.deepEqual(events, [['connected', info]]);
    assert.equal(client.isConnected(), true);
    assert.equal(client.connectedInfo(), info);
  });

  test('a changed identification line on the same port announces again without a disconnect', () => {
    const { bridge, events } = routed();
    bridge.attach('DALU_V4:fw=4.36');
    bridge.attach('DALU_V4:fw=4.37');
    assert.deepEqual(events.map(([name, info]) => [name, info.fw]), [['connected', '4.36'], ['connected', '4.37']]);
  });

  test('a connection without information raises "connected" with an empty object', () => {
    const { bridge, client, events } = routed();
    bridge.emit('connected', null);
    assert.deepEqual(events, [['connected', {}]]);
    assert.equal(client.connectedInfo(), null);
  });

  test('after a disconnect the same device is announced again', () => {
    const { bridge, events } = routed();
    bridge.attach('DALU_V4:fw=4.36');
    bridge.detach();
    bridge.attach('DALU_V4:fw=4.36');
    assert.deepEqual(events.map(([name]) => name), ['connected', 'disconnected', 'connected']);
  });

  test('a device connected before the interface started is found by the first poll', async () => {
    const bridge = new FakeBridge();
    bridge.attached = true;
    bridge.info = { device: 'DALU_V4', fw: '4.30', raw: 'DALU_V4:fw=4.30', port: 'p' };
    const { client, events } = routed(bridge);
    await bridge.settle();
    assert.equal(client.isConnected(), true);
    assert.deepEqual(events, [['connected', bridge.info]]);
  });

  test('lines received while not connected poll the status at most once per 2000 ms', async (t) => {
    t.mock.timers.enable({ apis: ['Date'], now: 10000 });
    const { bridge, client } = routed();
    await bridge.settle();
    assert.equal(bridge.statusCalls, 1, 'the start-up poll');
    t.mock.timers.tick(2000);
    bridge.push('KEY_EV:1:1', 'KEY_EV:1:0', 'ENC:1:1');
    await bridge.settle();
    assert.equal(bridge.statusCalls, 2);
    t.mock.timers.tick(1999);
    bridge.push('KEY_EV:2:1');
    await bridge.settle();
    assert.equal(bridge.statusCalls, 2);
    // The device is there but its connected event was missed: the next allowed poll picks it up.
    bridge.attached = true;
    bridge.info = { device: 'DALU_V4', raw: 'DALU_V4:fw=4.36', port: 'p', fw: '4.36' };
    t.mock.timers.tick(1);
    bridge.push('KEY_EV:2:0');
    await bridge.settle();
    assert.equal(bridge.statusCalls, 3);
    assert.equal(client.isConnected(), true);
    bridge.push('KEY_EV:3:1');
    t.mock.timers.tick(5000);
    await bridge.settle();
    assert.equal(bridge.statusCalls, 3, 'no polling while connected');
  });

  test('the wall clock set back a day does not stop the status polls', async (t) => {
    t.mock.timers.enable({ apis: ['Date'], now: 100_000_000 });
    const { bridge } = routed();
    await bridge.settle();
    assert.equal(bridge.statusCalls, 1, 'the start-up poll');
    t.mock.timers.setTime(100_000_000 - 24 * 3600000);
    bridge.push('KEY_EV:1:1');
    await bridge.settle();
    assert.equal(bridge.statusCalls, 2, 'a poll "tomorrow" is long ago');
  });

  test('status poll failures are ignored', async () => {
    const bridge = new FakeBridge();
    bridge.getStatus = () => Promise.reject(new Error('sin backend'));
    const { client } = routed(bridge);
    await bridge.settle();
    assert.equal(client.isConnected(), false);
  });

  test('searching, devices, telemetria and error pass to the bus', () => {
    const { bridge, events } = routed();
    bridge.emit('searching');
    bridge.emit('devices', [{ port: 'p' }]);
    bridge.emit('telemetria', { port: 'q', line: 'ENC:1:1' });
    bridge.emit('error', 'No se pudo escribir en el puerto: x');
    assert.deepEqual(events, [
      ['searching', undefined],
      ['devices', [{ port: 'p' }]],
      ['telemetria', { port: 'q', line: 'ENC:1:1' }],
      ['error', 'No se pudo escribir en el puerto: x'],
    ]);
  });

  test('a host without telemetria is accepted', () => {
    const { events } = routed(new FakeBridge({ telemetria: false }));
    assert.deepEqual(events, []);
  });

  test('routing is wired once', () => {
    const bridge = new FakeBridge();
    const { client, events } = routed(bridge);
    client.startConnectionRouting();
    bridge.attach('DALU_V4:fw=4.36');
    assert.equal(events.length, 1);
    assert.equal(bridge.listeners.data.length, 1);
  });
});
