import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createDeviceClient, NOT_CONNECTED_TEXT, LATE_TIMER_MS } from '../../web/src/device-client.js';
import { FakeBridge } from './support/fake-bridge.js';
import { recordEvents } from './support/harness.js';

// A connected client whose device answers nothing by itself: each test pushes the lines.
async function silentClient({ clock } = {}) {
  const bridge = new FakeBridge();
  const client = createDeviceClient({ bridge, clock });
  client.startConnectionRouting();
  bridge.attach('DALU_V4:fw=4.36');
  await bridge.settle();
  return { bridge, client };
}

// Follows a request's outcome without letting a rejection go unhandled.
function track(promise) {
  const state = { status: 'pending', value: undefined };
  promise.then(
    (value) => Object.assign(state, { status: 'done', value }),
    (err) => Object.assign(state, { status: 'failed', value: err.message }),
  );
  return state;
}

const starts = (p) => (line) => line.startsWith(p);
const GONE = 'El teclado ya no está conectado';

describe('request queue: which request gets which line', () => {
  // Requests are sent in the listed order (the first is the oldest).
  const cases = [
    {
      name: 'an ERR: line the oldest request does not take is never shown to a younger one',
      requests: { A: { match: starts('A:'), fail: starts('ERR:A') }, B: { match: starts('B:'), fail: starts('ERR:B') } },
      line: 'ERR:B',
      expect: { A: 'pending', B: 'pending' },
      event: 'telemetry',
    },
    {
      name: "the oldest request's fail test fails it with the whole line",
      requests: { A: { match: starts('A:'), fail: starts('ERR:A') }, B: { match: starts('B:'), fail: starts('ERR:B') } },
      line: 'ERR:A_BUSY',
      expect: { A: ['failed', 'ERR:A_BUSY'], B: 'pending' },
      event: 'response',
    },
    {
      name: "an ERR: line accepted by the oldest request's match completes it",
      requests: { A: { match: (l) => l.startsWith('A:') || l.startsWith('ERR:') }, B: { match: starts('ERR:') } },
      line: 'ERR:X',
      expect: { A: ['done', 'ERR:X'], B: 'pending' },
      event: 'response',
    },
    {
      name: 'collect tests are not asked for ERR: lines',
      requests: { A: { match: starts('A:'), collect: () => true } },
      line: 'ERR:X',
      expect: { A: 'pending' },
      event: 'telemetry',
    },
    {
      name: "a younger request's fail test is never applied to a non-error line",
      requests: { A: { match: starts('A:') }, B: { match: starts('B:'), fail: starts('NOPE') } },
      line: 'NOPE:1',
      expect: { A: 'pending', B: 'pending' },
      event: 'telemetry',
    },
    {
      name: "the oldest request's fail test applies to a non-error line too",
      requests: { A: { match: starts('A:'), fail: starts('NOPE') }, B: { match: starts('NOPE') } },
      line: 'NOPE:1',
      expect: { A: ['failed', 'NOPE:1'], B: 'pending' },
      event: 'response',
    },
    {
      name: 'a collecting request keeps the line from a younger request whose match accepts it',
      requests: { A: { match: starts('END'), collect: starts('X:') }, B: { match: starts('X:') } },
      line: 'X:1',
      expect: { A: 'pending', B: 'pending' },
      event: 'response',
    },
    {
      name: 'a line both would take goes to the oldest',
      requests: { A: { match: starts('X:') }, B: { match: starts('X:') } },
      line: 'X:1',
      expect: { A: ['done', 'X:1'], B: 'pending' },
      event: 'response',
    },
    {
      name: 'a line only the younger request takes completes it and leaves the oldest waiting',
      requests: { A: { match: starts('A:') }, B: { match: starts('B:') } },
      line: 'B:7',
      expect: { A: 'pending', B: ['done', 'B:7'] },
      event: 'response',
    },
    {
      name: 'a request with a declared result completes with it instead of the line',
      requests: { A: { match: starts('END'), result: { filled: true } } },
      line: 'END',
      expect: { A: ['done', { filled: true }] },
      event: 'response',
    },
    {
      name: 'a declared result of none is kept',
      requests: { A: { match: starts('END'), result: null } },
      line: 'END',
      expect: { A: ['done', null] },
      event: 'response',
    },
    {
      name: 'a line no request takes is telemetry',
      requests: { A: { match: starts('A:') } },
      line: 'KEY_EV:3:1',
      expect: { A: 'pending' },
      event: 'telemetry',
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const { bridge, client } = await silentClient();
      const events = recordEvents(client, ['response', 'telemetry']);
      const states = {};
      for (const [name, opts] of Object.entries(c.requests)) states[name] = track(client.request(`CMD_${name}`, opts));
      bridge.push(c.line);
      await bridge.settle();
      for (const [name, expected] of Object.entries(c.expect)) {
        const [status, value] = Array.isArray(expected) ? expected : [expected];
        assert.equal(states[name].status, status, `request ${name}`);
        if (value !== undefined) assert.deepEqual(states[name].value, value, `request ${name}`);
      }
      assert.deepEqual(events, [[c.event, c.line]]);
    });
  }
});

test('collected lines stay with the request and it completes with its record', async () => {
  const { bridge, client } = await silentClient();
  const seen = [];
  const result = client.request('READ', { collect: (l) => l.startsWith('D:') && seen.push(l) > 0, match: (l) => l === 'END', result: seen });
  bridge.push('D:1', 'OTHER', 'D:2', 'END');
  assert.deepEqual(await result, ['D:1', 'D:2']);
  assert.equal(client.pendingCount(), 0);
});

describe('time-outs', () => {
  test('a request fails after its time-out with the command in double quotes', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { bridge, client } = await silentClient();
    const state = track(client.request('SET_KEYMAP:0:1:2:4', { match: starts('KEYMAP:OK:') }));
    t.mock.timers.tick(3999);
    await bridge.settle();
    assert.equal(state.status, 'pending');
    t.mock.timers.tick(1);
    await bridge.settle();
    assert.deepEqual(state, { status: 'failed', value: 'Sin respuesta a "SET_KEYMAP:0:1:2:4"' });
    assert.equal(client.pendingCount(), 0);
  });

  // The program stopped (suspended, stalled) while the device answered: on its return, the request's timer is
  // the first thing it runs, before the answer waiting in the bridge is delivered.
  const PAUSES = {
    'the timer fires long after it was due: the wait starts over and the answer delivered then completes it': {
      pause: 10_000,
      async resume(bridge) {
        bridge.push('KEYMAP:OK:0:1');
      },
    },
    'the timer fires on time while the answer is still queued in the bridge: it is read first': {
      pause: 0,
      async resume(bridge) {
        // the bridge hands over what it had queued before it answers the page's next call
        const status = bridge.getStatus.bind(bridge);
        bridge.getStatus = async () => {
          bridge.push('KEYMAP:OK:0:1');
          await bridge.settle();
          return status();
        };
      },
    },
  };
  for (const [name, c] of Object.entries(PAUSES)) {
    test(name, async (t) => {
      t.mock.timers.enable({ apis: ['setTimeout'] });
      let now = 0;
      const { bridge, client } = await silentClient({ clock: () => now });
      const state = track(client.request('SET_KEYMAP:0:1:2:4', { match: starts('KEYMAP:OK:') }));
      await bridge.settle();
      now += 4000 + c.pause;
      await c.resume(bridge);
      t.mock.timers.tick(4000);
      await bridge.settle();
      assert.deepEqual(state, { status: 'done', value: 'KEYMAP:OK:0:1' });
      assert.equal(client.pendingCount(), 0);
    });
  }

  test('after a pause, the wait starts over: unanswered, the request fails once that time has run', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    let now = 0;
    const { bridge, client } = await silentClient({ clock: () => now });
    const state = track(client.request('SET_KEYMAP:0:1:2:4', { match: starts('KEYMAP:OK:') }));
    now += 4000 + LATE_TIMER_MS + 1;
    t.mock.timers.tick(4000);
    await bridge.settle();
    assert.equal(state.status, 'pending');
    now += 4000;
    t.mock.timers.tick(4000);
    await bridge.settle();
    assert.deepEqual(state, { status: 'failed', value: 'Sin respuesta a "SET_KEYMAP:0:1:2:4"' });
  });

  test('wrappers wait their own time-outs', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { bridge, client } = await silentClient();
    const rows = [
      ['saveState', () => client.saveState(), 'SAVE_STATE', 8000],
      ['startGame', () => client.startGame(), 'GAME:1', 3000],
      ['stopGame', () => client.stopGame(), 'GAME:0', 2000],
      ['addProfile', () => client.addProfile(), 'ADD_PROFILE', 6000],
      ['deleteProfile', () => client.deleteProfile(2), 'DEL_PROFILE:2', 6000],
      ['readProfile', () => client.readProfile(1), 'GET_PROFILE:1', 12000],
      ['readIcon', () => client.readIcon(0, 3), 'GET_OLED:0:3', 6000],
      ['readPageIcon', () => client.readPageIcon(0, 1, 3), 'GET_OLED_PG:0:1:3', 6000],
      ['macroStoreBegin', () => client.macroStoreBegin(10, 0xabc), 'MSTORE_BEGIN:10:abc', 15000],
      ['profileStoreEnd', () => client.profileStoreEnd(), 'PSTORE_END', 8000],
      ['setPage', () => client.setPage(1), 'SET_PAGE:1', 4000],
    ];
    for (const [name, call, command, ms] of rows) {
      const state = track(call());
      await bridge.settle();
      t.mock.timers.tick(ms - 1);
      await bridge.settle();
      assert.equal(state.status, 'pending', `${name} before ${ms} ms`);
      t.mock.timers.tick(1);
      await bridge.settle();
      assert.deepEqual(state, { status: 'failed', value: `Sin respuesta a "${command}"` }, name);
    }
  });

  test('getHashes completes with none after its 8000 ms instead of failing', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { bridge, client } = await silentClient();
    const state = track(client.getHashes());
    await bridge.settle();
    t.mock.timers.tick(8000);
    await bridge.settle();
    assert.deepEqual(state, { status: 'done', value: null });
  });
});

describe('send step', () => {
  test('not connected: fails at once with the not-connected text and sends nothing', async () => {
    const bridge = new FakeBridge();
    const client = createDeviceClient({ bridge });
    client.startConnectionRouting();
    await assert.rejects(client.getState(), { message: NOT_CONNECTED_TEXT });
    await assert.rejects(client.setLabel(0, 1, 'a'), { message: NOT_CONNECTED_TEXT });
    assert.deepEqual(bridge.sent, []);
  });

  test('"tx" is raised with the command before the bridge answers', async () => {
    const { bridge, client } = await silentClient();
    const events = recordEvents(client, ['tx']);
    let answer;
    bridge.sendCommand = (text) => {
      bridge.sent.push(text);
      return new Promise((resolve) => { answer = resolve; });
    };
    const state = track(client.request('PING', { match: starts('PONG') }));
    assert.deepEqual(events, [['tx', 'PING']]);
    answer(true);
    bridge.push('PONG');
    await bridge.settle();
    assert.deepEqual(state, { status: 'done', value: 'PONG' });
  });

  test("a failing bridge call withdraws the request with the bridge's error", async () => {
    const { bridge, client } = await silentClient();
    bridge.failNextSend = 'serial_send: puerto cerrado';
    await assert.rejects(client.request('PING', { match: starts('PONG') }), { message: 'serial_send: puerto cerrado' });
    assert.equal(client.pendingCount(), 0);
  });

  test('a bridge answer of false is not a failure: the request waits for its timer, then names the device gone', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { bridge, client } = await silentClient();
    bridge.attached = false; // the backend has no device for a moment: sendCommand answers false
    const state = track(client.request('PING', { match: starts('PONG') }));
    await bridge.settle();
    assert.equal(state.status, 'pending');
    t.mock.timers.tick(4000);
    await bridge.settle();
    assert.deepEqual(state, { status: 'failed', value: GONE });
  });

  test('a request without a match test is sent and completes at once with none', async () => {
    const { bridge, client } = await silentClient();
    assert.equal(await client.request('GAME_SHOW'), null);
    assert.deepEqual(bridge.sent, ['GAME_SHOW']);
    assert.equal(client.pendingCount(), 0);
  });
});

describe('fire-and-forget sends', () => {
  test('sendRaw raises "tx" and does not look at the connection', async () => {
    const bridge = new FakeBridge();
    const client = createDeviceClient({ bridge });
    const events = recordEvents(client, ['tx']);
    bridge.failNextSend = 'sin puerto';
    assert.equal(client.sendRaw('GET_STATE'), true);
    await bridge.settle();
    assert.deepEqual(bridge.sent, ['GET_STATE']);
    assert.deepEqual(events, [['tx', 'GET_STATE']]);
  });

  test('sendRaw refuses a line that carries a line break', async () => {
    const { bridge, client } = await silentClient();
    assert.equal(client.sendRaw('SET_LABEL:0:1:x\nRESET_DEFAULTS'), false);
    assert.equal(client.sendRaw('SAVE_STATE\r'), false);
    assert.deepEqual(bridge.sent, []);
  });

  test('sendFrame and gameShow need a connection and raise no "tx"', async () => {
    const bridge = new FakeBridge();
    const client = createDeviceClient({ bridge });
    client.startConnectionRouting();
    const events = recordEvents(client, ['tx']);
    assert.equal(client.sendFrame(new Uint8Array([10, 71])), false);
    assert.equal(client.gameShow(), false);
    assert.deepEqual([bridge.frames, bridge.sent], [[], []]);
    bridge.attach('DALU_V4:fw=4.36');
    assert.equal(client.sendFrame(new Uint8Array([10, 71])), true);
    assert.equal(client.gameShow(), true);
    assert.deepEqual(bridge.frames, [new Uint8Array([10, 71])]);
    assert.deepEqual(bridge.sent, ['GAME_SHOW']);
    assert.deepEqual(events, []);
  });
});

describe('disconnection', () => {
  test('fails every pending request with the device\'s going, newest first, before "disconnected"', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { bridge, client } = await silentClient();
    const order = [];
    const watch = (name, promise) => promise.catch((err) => order.push([name, err.message]));
    const done = ['GET_STATE', 'GET_PROFILE:0', 'SET_LABEL:0:1:a'].map((command) => watch(command, client.request(command, { match: starts('OK') })));
    await bridge.settle();
    let pendingAtEvent = null;
    client.onDeviceEvent('disconnected', () => { pendingAtEvent = client.pendingCount(); });
    bridge.detach();
    await Promise.all(done);
    assert.equal(pendingAtEvent, 0);
    assert.deepEqual(order, [
      ['SET_LABEL:0:1:a', GONE],
      ['GET_PROFILE:0', GONE],
      ['GET_STATE', GONE],
    ]);
    // The old timers were cleared: nothing else fires later.
    t.mock.timers.tick(20000);
    await bridge.settle();
    assert.equal(order.length, 3);
    assert.equal(client.isConnected(), false);
    assert.equal(client.connectedInfo(), null);
  });

  test('a disconnect while GET_PROFILE waits fails it with the device\'s going', async () => {
    const { bridge, client } = await silentClient();
    const read = client.readProfile(2);
    await bridge.settle();
    bridge.detach();
    await assert.rejects(read, { message: GONE });
  });

  // A device identified while another is connected, without a disconnect between them.
  const takeovers = [
    { name: 'another port: what the previous device was asked fails, and the new one\'s reply answers none of it', port: 'virtual-1', expect: { status: 'failed', value: GONE } },
    { name: 'the same port identified anew: the request waiting on it stays and gets its reply', port: 'virtual-0', expect: { status: 'done', value: 'SAVE:OK' } },
  ];
  for (const c of takeovers) {
    test(c.name, async () => {
      const { bridge, client } = await silentClient();
      const save = track(client.request('SAVE_STATE', { match: starts('SAVE:OK') }));
      await bridge.settle();
      bridge.port = c.port;
      bridge.attach('DALU_WHEEL:fw=1.2');
      bridge.push('SAVE:OK');
      await bridge.settle();
      assert.deepEqual(save, c.expect);
      assert.equal(client.connectedInfo().port, c.port);
      assert.equal(client.pendingCount(), 0);
    });
  }

  test('getHashes after a disconnect completes with none', async () => {
    const { bridge, client } = await silentClient();
    const hashes = client.getHashes();
    await bridge.settle();
    bridge.detach();
    assert.equal(await hashes, null);
    assert.equal(await client.getHashes(), null);
  });
});

describe('line routing', () => {
  const rows = [
    ['EV:SCR:3:00ff', [['telemetry', 'EV:SCR:3:00ff']]],
    ['EV:SCR:GO:2:400:4', [['rx', 'EV:SCR:GO:2:400:4'], ['telemetry', 'EV:SCR:GO:2:400:4']]],
    ['EV:CTX:0:1:2', [['rx', 'EV:CTX:0:1:2'], ['telemetry', 'EV:CTX:0:1:2']]],
    ['GAME:SHOWN:5:1000', [['telemetry', 'GAME:SHOWN:5:1000']]],
    ['KEY_EV:3:1:99', [['rx', 'KEY_EV:3:1:99'], ['telemetry', 'KEY_EV:3:1:99']]],
    ['TAKEN:1', [['rx', 'TAKEN:1'], ['response', 'TAKEN:1']]],
  ];
  for (const [line, expected] of rows) {
    test(`${line}`, async () => {
      const { bridge, client } = await silentClient();
      // A request that would take every EV: line it were offered.
      const greedy = track(client.request('ANY', { match: (l) => l.startsWith('TAKEN') || l.startsWith('EV:') }));
      const events = recordEvents(client, ['rx', 'response', 'telemetry']);
      bridge.push(line);
      await bridge.settle();
      assert.deepEqual(events, expected);
      assert.equal(greedy.status, line.startsWith('TAKEN') ? 'done' : 'pending', 'EV: lines are never offered to requests');
    });
  }
});

test('a listener that throws does not keep an event from the other listeners', async () => {
  const bridge = new FakeBridge();
  const warnings = [];
  const client = createDeviceClient({ bridge, log: { warn: (...a) => warnings.push(a.join(' ')) } });
  client.startConnectionRouting();
  const heard = [];
  for (const name of ['connected', 'telemetry']) {
    client.onDeviceEvent(name, () => {
      throw new Error(`broken ${name} listener`);
    });
    client.onDeviceEvent(name, (payload) => heard.push([name, payload?.device ?? payload]));
  }
  bridge.attach('DALU_V4:fw=4.36');
  await bridge.settle();
  bridge.push('KEY_EV:3:1:99');
  await bridge.settle();
  assert.deepEqual(heard, [['connected', 'DALU_V4'], ['telemetry', 'KEY_EV:3:1:99']]);
  assert.equal(client.isConnected(), true);
  assert.equal(warnings.length, 2);
});
