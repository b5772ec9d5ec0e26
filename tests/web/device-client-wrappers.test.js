import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { crc32 } from 'node:zlib';
import {
  LINE_BREAK_TEXT, NOT_CONNECTED_TEXT, animSpeedValue, lineSafeText,
} from '../../web/src/device-client.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { connectedClient } from './support/harness.js';

describe('wire forms against the keyboard model', () => {
  // Each call must complete against the model (so the reply is matched) and send exactly that line.
  const rows = [
    [(c) => c.setProfile(1), 'SET_PROFILE:1', 'PROFILE:OK:1'],
    [(c) => c.setScreenTimeout(10), 'SET_TIMEOUT:10', 'TIMEOUT:OK:10'],
    [(c) => c.setMenuKey(1), 'SET_MENUKEY:1', 'MENUKEY:OK:1'],
    [(c) => c.setRotInvert(5), 'SET_ROTINV:5', 'ROTINV:OK:5'],
    [(c) => c.setHaptic(2), 'SET_HAPTIC:2', 'HAPTIC:OK:2'],
    [(c) => c.setHapticLevel(0), 'SET_HAPLEVEL:0', 'HAPLEVEL:OK:0'],
    [(c) => c.setMenuEncoder(2), 'SET_MENUENC:2', 'MENUENC:OK:2'],
    [(c) => c.setAnimSpeed(1, 81), 'SET_ANIMSPEED:1:81', 'ANIMSPEED:OK:1:81'],
    [(c) => c.setIntro(3), 'SET_INTRO:3', 'INTRO:OK:3'],
    [(c) => c.playIntro(), 'PLAY_INTRO', 'INTRO:PLAY:OK'],
    [(c) => c.setHelpOn(true), 'HELP_ON:1', 'HELP:ON:1'],
    [(c) => c.setHelpExit(255), 'SET_HELP:255', 'HELP:OK:255'],
    [(c) => c.setDemo(false), 'DEMO:0', 'DEMO:OK:0'],
    [(c) => c.setDemoAuto(300), 'SET_DEMO:300', 'DEMO:AUTO:300'],
    [(c) => c.setDemoBot(true), 'DEMO:BOT:1', 'DEMO:BOT:OK:1'],
    [(c) => c.startMirror(), 'MIRROR:1', 'MIRROR:OK:1'],
    [(c) => c.startGame({ auto: true }), 'GAME:1:AUTO', 'GAME:OK:1'],
    [(c) => c.stopGame(), 'GAME:0', 'GAME:OK:0'],
    [(c) => c.setPageScroll(0, 1, 24, true), 'SET_PSCROLL:0:1:24:1', 'PSCROLL:OK:0:1:24:1'],
    [(c) => c.setLabel(1, 19, 'a:b:c'), 'SET_LABEL:1:19:a:b:c', 'LABEL:OK:1:19'],
    [(c) => c.setLabel(0, 0, ''), 'SET_LABEL:0:0:', 'LABEL:OK:0:0'],
    [(c) => c.setKeymap(0, 23, 251, 7), 'SET_KEYMAP:0:23:251:7', 'KEYMAP:OK:0:23'],
    [(c) => c.setRotary(1, 15, 2, 1, 6), 'SET_ROTARY:1:15:2:1:6', 'ROTARY:OK:1:15'],
    [(c) => c.setProfileName(1, 'Fotos'), 'SET_NAME:1:Fotos', 'NAME:OK:1'],
    [(c) => c.setMacroStep(4, 0, 2, 1, 6), 'SET_MACRO_STEP:4:0:2:1:6:1:0', 'MACRO:OK:4:0'],
    [(c) => c.truncateMacro(4, 0), 'MACRO_TRUNC:4:0', 'MACRO:TRUNC:OK:4:0'],
    [(c) => c.clearMacro(4), 'MACRO_CLEAR:4', 'MACRO:CLEARED:4'],
    [(c) => c.addProfile(), 'ADD_PROFILE', 2],
    [(c) => c.duplicateProfile(0), 'DUP_PROFILE:0', 2],
    [(c) => c.deleteProfile(1), 'DEL_PROFILE:1', 1],
    [(c) => c.addPage(0), 'ADD_PAGE:0:0', 'PAGE:ADDED:0:1'],
    [(c) => c.setPage(0), 'SET_PAGE:0', 'PAGE:OK:0'],
    [(c) => c.resetDefaults(), 'RESET_DEFAULTS', 'RESET:OK'],
    [(c) => c.saveState(), 'SAVE_STATE', 'SAVE:OK'],
  ];
  for (const [call, line, answer] of rows) {
    test(line, async () => {
      const { bridge, client } = await connectedClient({ model: new KeyboardModel({ profiles: 2 }) });
      assert.deepEqual(await call(client), answer);
      assert.deepEqual(bridge.sent, [line]);
    });
  }
});

describe('text arguments never carry a line break', () => {
  const rows = [
    ['label', (c) => c.setLabel(0, 1, 'x\nRESET_DEFAULTS')],
    ['label with CR', (c) => c.setLabel(0, 1, 'x\rSAVE_STATE')],
    ['profile name', (c) => c.setProfileName(0, 'P\n')],
    ['raw request', (c) => c.request('SET_LABEL:0:1:a\nRESET_DEFAULTS', { match: () => true })],
  ];
  for (const [name, call] of rows) {
    test(name, async () => {
      const routed = [];
      const { bridge, client, model } = await connectedClient();
      client.setPageRouter((p) => routed.push(p));
      model.profiles[0].pages[0].labels[1] = 'antes';
      await assert.rejects(call(client), { message: LINE_BREAK_TEXT });
      await bridge.settle();
      assert.deepEqual(bridge.sent, []);
      assert.deepEqual(routed, [], 'refused before the page is routed');
      assert.equal(model.profiles[0].pages[0].labels[1], 'antes');
    });
  }

  test('lineSafeText turns line breaks into blanks for flows that must write', () => {
    assert.equal(lineSafeText('a\r\nb\nc\rd'), 'a b c d');
    assert.equal(lineSafeText(null), '');
  });
});

test('routed writes first bring the device to the page; the profile icon slot is not routed', async () => {
  const { client } = await connectedClient();
  const order = [];
  client.onDeviceEvent('tx', (line) => order.push(line));
  client.setPageRouter(async (p) => { order.push(`route ${p}`); });
  await client.setLabel(0, 1, 'a');
  await client.setKeymap(0, 1, 0, 4);
  await client.setRotary(0, 1, 1, 0, 7);
  await client.setPageScroll(0, 0, 20, false);
  await client.clearIcon(0, 3);
  await client.clearIcon(0, 20);
  await client.readIcon(0, 3);
  await client.readIcon(0, 20);
  await client.setProfileName(0, 'x');
  assert.deepEqual(order, [
    'route 0', 'SET_LABEL:0:1:a',
    'route 0', 'SET_KEYMAP:0:1:0:4',
    'route 0', 'SET_ROTARY:0:1:1:0:7',
    'route 0', 'SET_PSCROLL:0:0:20:0',
    'route 0', 'OLED_CLEAR:0:3',
    'OLED_CLEAR:0:20',
    'route 0', 'GET_OLED:0:3',
    'GET_OLED:0:20',
    'SET_NAME:0:x',
  ]);
});

test('a failing page router fails the write before anything is sent', async () => {
  const { bridge, client } = await connectedClient();
  client.setPageRouter(() => Promise.reject(new Error('Activa este perfil en el teclado para editar esta página')));
  await assert.rejects(client.setKeymap(1, 0, 0, 4), { message: 'Activa este perfil en el teclado para editar esta página' });
  assert.deepEqual(bridge.sent, []);
});

test('a profile read through the client equals the keyboard model', async () => {
  const model = new KeyboardModel({ profiles: 2 });
  const { client } = await connectedClient({ model });
  await client.setProfile(1);
  await client.addPage(1);
  await client.setPage(1);
  await client.setLabel(1, 4, 'A:B');
  await client.setKeymap(1, 13, 2, 30);
  await client.setRotary(1, 8, 3, 0, 0);
  await client.setPageScroll(1, 1, 30, true);
  await client.setProfileName(1, 'Dos');
  const profile = await client.readProfile(1);
  assert.equal(profile.name, 'Dos');
  assert.deepEqual([profile.pageCount, profile.maxPages, profile.pages.length], [2, 4, 2]);
  const page = profile.pages[1];
  assert.equal(page.labels[4], 'A:B');
  assert.deepEqual(page.keys[13], { modifier: 2, keycode: 30 });
  assert.deepEqual(page.rotary[8], { type: 3, modifier: 0, keycode: 0 });
  assert.deepEqual(page.scroll[1], { detentsPerRev: 30, invert: true });
  assert.equal(profile.pages[0].labels[4], '');
});

describe('icon upload', () => {
  const icon = Uint8Array.from({ length: 360 }, (_, i) => (i * 7) & 255);

  test('sends four 90-byte chunks at offsets 0, 90, 180, 270 and the keyboard keeps the icon', async () => {
    const { bridge, client, model } = await connectedClient();
    await client.uploadIcon(0, 20, icon);
    assert.deepEqual(bridge.sent.map((l) => l.split(':').slice(0, 4).join(':')), [
      'OLED_CHUNK:0:20:0', 'OLED_CHUNK:0:20:90', 'OLED_CHUNK:0:20:180', 'OLED_CHUNK:0:20:270',
    ]);
    assert.ok(bridge.sent.every((l) => /^[0-9a-f]{180}$/.test(l.split(':')[4])));
    assert.deepEqual(model.profiles[0].pages[0].icons[20], icon);
    assert.deepEqual(await client.readIcon(0, 20), icon);
  });

  test('a chunk written short three times fails the upload at that offset', async () => {
    const { bridge, client, model } = await connectedClient();
    bridge.respond = (line) => {
      const replies = model.handle(line);
      return line.startsWith('OLED_CHUNK:0:3:180:') ? replies.map((r) => r.replace(/:90$/, ':89')) : replies;
    };
    await assert.rejects(client.uploadIcon(0, 3, icon), {
      message: 'No se pudo subir el icono del hueco 3 (perfil 0, byte 180): el teclado escribió 89 de 90 bytes',
    });
    assert.deepEqual(bridge.sent.map((l) => l.split(':')[3]), ['0', '90', '180', '180', '180']);
  });

  test('a failed attempt is repeated and the upload goes on', async () => {
    const { bridge, client, model } = await connectedClient();
    let refusals = 1;
    let shorts = 1;
    bridge.respond = (line) => {
      if (line.startsWith('OLED_CHUNK:0:1:90:') && refusals-- > 0) return ['ERR:OLED_CHUNK:0:1:90:BUSY'];
      const replies = model.handle(line);
      if (line.startsWith('OLED_CHUNK:0:1:270:') && shorts-- > 0) return replies.map((r) => r.replace(/:90$/, ':12'));
      return replies;
    };
    await client.uploadIcon(0, 1, icon);
    assert.deepEqual(bridge.sent.map((l) => l.split(':')[3]), ['0', '90', '90', '180', '270', '270']);
    assert.deepEqual(model.profiles[0].pages[0].icons[1], icon);
  });

  test('the time-out text of an attempt carries the whole chunk line', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { bridge, client, model } = await connectedClient();
    bridge.respond = (line) => (line.startsWith('OLED_CHUNK') ? null : model.handle(line));
    const outcome = client.uploadIcon(0, 20, icon).catch((err) => err.message);
    for (let attempt = 0; attempt < 3; attempt++) {
      await bridge.settle();
      t.mock.timers.tick(4000);
    }
    const first = bridge.sent[0];
    assert.equal(await outcome, `No se pudo subir el icono del hueco 20 (perfil 0, byte 0): Sin respuesta a "${first}"`);
    assert.equal(bridge.sent.length, 3);
  });

  test('not connected ends the upload at once without retries', async () => {
    const { bridge, client } = await connectedClient();
    bridge.detach();
    await assert.rejects(client.uploadIcon(0, 20, icon), { message: NOT_CONNECTED_TEXT });
    assert.deepEqual(bridge.sent, []);
  });

  test('a device without key screens gets nothing', async () => {
    for (const line of ['DALU_V4:fw=4.36:oleds=0', 'DALU_WHEEL:fw=1.0']) {
      const { bridge, client } = await connectedClient({ line });
      const routed = [];
      client.setPageRouter((p) => routed.push(p));
      assert.equal(await client.uploadIcon(0, 2, icon), undefined);
      assert.equal(await client.clearIcon(0, 2), null);
      assert.deepEqual([bridge.sent, routed], [[], []], line);
    }
  });
});

describe('byte stores through the client', () => {
  const blob = Uint8Array.from({ length: 500 }, (_, i) => (i * 31 + 7) & 255);
  const hex = (bytes) => Buffer.from(bytes).toString('hex');

  async function writeBlob(client, bytes, crc = crc32(bytes)) {
    await client.macroStoreBegin(bytes.length, crc);
    for (let offset = 0; offset < bytes.length; offset += 192) {
      await client.macroStoreWrite(offset, hex(bytes.subarray(offset, offset + 192)));
    }
    return client.macroStoreEnd();
  }

  test('begin, pieces and end store the blob; info and reads give it back', async () => {
    const { bridge, client, model } = await connectedClient();
    await writeBlob(client, blob);
    assert.deepEqual(bridge.sent.filter((l) => l.startsWith('MSTORE_DATA')).map((l) => l.split(':')[1]), ['0', '192', '384']);
    const info = await client.macroStoreInfo();
    assert.deepEqual(info, { len: 500, crc: crc32(blob), max: model.options.mstoreMax, readable: true });
    const back = new Uint8Array(500);
    for (let offset = 0; offset < 500; offset += 192) back.set(await client.macroStoreRead(offset, Math.min(192, 500 - offset)), offset);
    assert.deepEqual(back, blob);
  });

  test('the CRC travels in lower-case hex without leading zeros', async () => {
    // A blob whose CRC-32 has a leading zero nibble.
    let bytes;
    for (let n = 0; ; n++) {
      bytes = Uint8Array.of(n & 255, n >> 8);
      if (crc32(bytes) < 0x10000000) break;
    }
    const { bridge, client } = await connectedClient();
    await writeBlob(client, bytes);
    const text = crc32(bytes).toString(16);
    assert.ok(text.length < 8);
    assert.equal(bridge.sent[0], `MSTORE_BEGIN:2:${text}`);
  });

  test('a wrong CRC fails the end and leaves the old blob', async () => {
    const { client } = await connectedClient();
    await writeBlob(client, blob);
    const other = blob.slice(0, 100);
    await assert.rejects(writeBlob(client, other, crc32(other) ^ 1), { message: 'El teclado ha rechazado cerrar las macros guardadas en el teclado (ERR:CRC)' });
    assert.equal((await client.macroStoreInfo()).len, 500);
  });

  test('a blob larger than the store fails at begin', async () => {
    const { client } = await connectedClient({ model: new KeyboardModel({ mstoreMax: 100 }) });
    await assert.rejects(client.macroStoreBegin(101, 1), { message: 'El teclado ha rechazado empezar a escribir las macros guardadas en el teclado (101 bytes) (ERR:FULL)' });
  });
});

test('animation speed values: percentages, or scaled and kept within 25-255', () => {
  const scaled = { animspeed: '1' };
  const rows = [
    [null, 0, 75, 75],
    [{ animspeed: '0' }, 1, 150, 150],
    [scaled, 0, 100, 200],
    [scaled, 0, 150, 255],
    [scaled, 1, 50, 33], // 32.5 rounds up
    [scaled, 1, 75, 49], // 48.75
    [scaled, 3, 125, 175],
    [scaled, 4, 50, 50],
    [{ animspeed: '1' }, 1, 25, 25], // 16.25 kept at the floor
  ];
  for (const [info, group, percent, expected] of rows) {
    assert.equal(animSpeedValue(info, group, percent), expected, `${JSON.stringify(info)} ${group} ${percent}`);
  }
});
