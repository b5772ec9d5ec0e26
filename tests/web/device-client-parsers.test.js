import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createDeviceClient } from '../../web/src/device-client.js';
import { FakeBridge } from './support/fake-bridge.js';
import { recordEvents } from './support/harness.js';

// A connected client whose device answers each command with the lines of a script.
async function scripted(script) {
  const bridge = new FakeBridge();
  bridge.respond = (line) => script[line] ?? null;
  const client = createDeviceClient({ bridge });
  client.startConnectionRouting();
  bridge.attach('DALU_V4:fw=4.36');
  await bridge.settle();
  return { bridge, client, telemetry: recordEvents(client, ['telemetry']) };
}

describe('GET_STATE', () => {
  test('fills the record from its lines in any order and completes on STATE:END', async () => {
    const { client, telemetry } = await scripted({
      GET_STATE: [
        'STATE:PROFILES:3:8',
        'STATE:PROFILE:1',
        'KEY_EV:4:1',
        'STATE:TIMEOUT:10',
        'STATE:MENUKEY:1',
        'STATE:ROTINV:13',
        'STATE:HAPTIC:2',
        'STATE:HAPLEVEL:1',
        'STATE:MENUENC:2',
        'STATE:INTRO:4',
        'STATE:HELP:30:1',
        'STATE:DEMO:60:0',
        'STATE:ANIMSPEED:200:65:150:140:100',
        'STATE:MODE:GAME',
        'STATE:SUPER:1',
        'STATE:PAGE:2:3:4',
        'SCROLL:OK:24:1:0:1',
        'STATE:END',
      ],
    });
    assert.deepEqual(await client.getState(), {
      profile: 1,
      profileCount: 3,
      maxProfiles: 8,
      timeout: 10,
      menuKeyMode: 1,
      rotInvert: 13,
      haptic: 2,
      hapticLevel: 1,
      menuEncoder: 2,
      intro: 4,
      helpExit: 30,
      helpActive: true,
      demoAuto: 60,
      demoActive: false,
      animSpeed: { menu: 200, carousel: 65, submenu: 150, profile: 140, fade: 100 },
      mode: 'GAME',
      superActive: true,
      pageIdx: 2,
      pageCount: 3,
      maxPages: 4,
      scroll: { detentsPerRev: 24, invert: true, hires: false, hiresPan: true },
    });
    assert.deepEqual(telemetry, [['telemetry', 'KEY_EV:4:1']], 'lines of another kind pass on');
  });

  test('only the lines that came make fields; a page record of zeros reads 0, 1, 1', async () => {
    const { client } = await scripted({ GET_STATE: ['STATE:PAGE:0:0:0', 'STATE:PROFILE:0', 'STATE:END'] });
    assert.deepEqual(await client.getState(), { profile: 0, pageIdx: 0, pageCount: 1, maxPages: 1 });
  });
});

describe('GET_HASH', () => {
  test('collects count, per-profile hashes and the all line', async () => {
    const { client } = await scripted({
      GET_HASH: ['HASH:PROFILES:2', 'HASH:P:1:0000beef', 'HASH:P:0:a1b2c3d4', 'HASH:ALL:12345678', 'HASH:END'],
    });
    assert.deepEqual(await client.getHashes(), { count: 2, per: ['a1b2c3d4', '0000beef'], all: '12345678' });
  });

  test('an error reply completes with what came so far', async () => {
    const { client } = await scripted({ GET_HASH: ['HASH:PROFILES:4', 'ERR:BUSY'] });
    assert.deepEqual(await client.getHashes(), { count: 4, per: [], all: null });
  });
});

describe('GET_MACRO', () => {
  test('places each step at the index its line gives', async () => {
    const { client } = await scripted({
      'GET_MACRO:5': ['MACRO:5:STEP:1:1:250:0:1:0', 'MACRO:5:STEP:0:2:2:4:3:20', 'MACRO:6:STEP:0:1:1:0:1:0', 'MACRO:5:END'],
    });
    const steps = await client.getMacro(5);
    assert.deepEqual(steps, [
      { type: 2, a: 2, b: 4, repeat: 3, gap: 20 },
      { type: 1, a: 250, b: 0, repeat: 1, gap: 0 },
    ]);
  });

  test('signed mouse moves and an error reply', async () => {
    const { client } = await scripted({
      'GET_MACRO:1': ['MACRO:1:STEP:0:3:-40:12:1:0', 'MACRO:1:END'],
      'GET_MACRO:99': ['ERR:RANGE'],
    });
    assert.deepEqual(await client.getMacro(1), [{ type: 3, a: -40, b: 12, repeat: 1, gap: 0 }]);
    assert.deepEqual(await client.getMacro(99), []);
  });
});

describe('GET_PROFILE', () => {
  test('a PAGES record of 3 pages with records only for page 0 gives three pages', async () => {
    const { client } = await scripted({
      'GET_PROFILE:2': [
        'PROF:2:NAME:Edición:1',
        'PROF:2:PAGES:3:4',
        'PROF:2:P0:LBL:4:A:B',
        'PROF:2:P0:KEY:5:3:4',
        'PROF:2:P0:ROT:9:2:1:30',
        'PROF:2:P0:SCR:1:30:1',
        'PROF:2:P0:OLEDMASK:1048577',
        'PROF:2:END',
      ],
    });
    const profile = await client.readProfile(2);
    assert.equal(profile.idx, 2);
    assert.equal(profile.name, 'Edición:1');
    assert.deepEqual([profile.pageCount, profile.maxPages, profile.pageIdx, profile.pages.length], [3, 4, 0, 3]);
    const [page0, page1, page2] = profile.pages;
    assert.equal(page0.labels[4], 'A:B');
    assert.deepEqual(page0.keys[5], { modifier: 3, keycode: 4 });
    assert.deepEqual(page0.rotary[9], { type: 2, modifier: 1, keycode: 30 });
    assert.deepEqual(page0.scroll, [{ detentsPerRev: 21, invert: false }, { detentsPerRev: 30, invert: true }]);
    assert.equal(page0.oledMask, 1048577);
    assert.deepEqual(page1, page2);
    assert.deepEqual(page1.labels, Array(20).fill(''));
    assert.equal(page1.oledMask, 0);
  });

  test('a reply without pages describes one page with everything that came', async () => {
    const { client } = await scripted({
      'GET_PROFILE:0': ['PROF:0:NAME:Viejo', 'PROF:0:LBL:0:Copiar', 'PROF:0:KEY:0:1:6', 'PROF:0:END'],
    });
    const profile = await client.readProfile(0);
    assert.deepEqual([profile.pageCount, profile.maxPages, profile.pages.length], [1, 1, 1]);
    assert.equal(profile.pages[0].labels[0], 'Copiar');
    assert.deepEqual(profile.pages[0].keys[0], { modifier: 1, keycode: 6 });
  });

  test('page-numbered records create the pages below them; records without a number are then dropped', async () => {
    const { client } = await scripted({
      'GET_PROFILE:1': ['PROF:1:LBL:0:perdida', 'PROF:1:P2:LBL:1:tres', 'PROF:1:END'],
    });
    const profile = await client.readProfile(1);
    assert.equal(profile.pages.length, 3);
    assert.equal(profile.pages[2].labels[1], 'tres');
    assert.equal(profile.pages[0].labels[0], '');
  });

  test('out-of-range slots are ignored; unknown records pass on', async () => {
    const { client, telemetry } = await scripted({
      'GET_PROFILE:0': ['PROF:0:P0:LBL:20:x', 'PROF:0:P0:KEY:24:1:1', 'PROF:0:P0:ROT:16:1:1:1', 'PROF:0:P0:SCR:2:5:1', 'PROF:0:P0:WHAT:1', 'PROF:0:END'],
    });
    const profile = await client.readProfile(0);
    assert.equal(profile.pages[0].labels.length, 20);
    assert.equal(profile.pages[0].keys.length, 24);
    assert.equal(profile.pages[0].rotary.length, 16);
    assert.equal(profile.pages[0].scroll.length, 2);
    assert.deepEqual(telemetry, [['telemetry', 'PROF:0:P0:WHAT:1']]);
  });

  test('the profile forwards its page fields to its page pageIdx, or page 0', async () => {
    const { client } = await scripted({
      'GET_PROFILE:0': ['PROF:0:PAGES:2:4', 'PROF:0:P0:LBL:3:cero', 'PROF:0:P1:LBL:3:uno', 'PROF:0:END'],
    });
    const profile = await client.readProfile(0);
    assert.equal(profile.labels[3], 'cero');
    profile.pageIdx = 1;
    assert.equal(profile.labels[3], 'uno');
    profile.labels[3] = 'cambiada';
    assert.equal(profile.pages[1].labels[3], 'cambiada');
    profile.pageIdx = 5;
    profile.labels[3] = 'fuera';
    assert.equal(profile.pages[0].labels[3], 'fuera');
    profile.oledMask = 8;
    assert.equal(profile.pages[0].oledMask, 8);
    assert.deepEqual(Object.keys(JSON.parse(JSON.stringify(profile))).sort(), ['idx', 'maxPages', 'name', 'pageCount', 'pageIdx', 'pages']);
  });
});

describe('icon reads', () => {
  test('data lines land at their offsets; either case of hex; bytes beyond 360 are dropped', async () => {
    const { client } = await scripted({
      'GET_OLED:0:20': ['OLEDDATA:0:20:0:0102', 'OLEDDATA:0:20:100:FFfe', 'OLEDDATA:0:20:359:aabbcc', 'OLEDDATA:0:20:END'],
    });
    const icon = await client.readIcon(0, 20);
    assert.equal(icon.length, 360);
    assert.deepEqual([icon[0], icon[1], icon[2], icon[100], icon[101], icon[359]], [1, 2, 0, 255, 254, 0xaa]);
  });

  test('NONE means no icon; END without data lines too', async () => {
    const { client } = await scripted({
      'GET_OLED:1:3': ['OLEDDATA:1:3:NONE'],
      'GET_OLED:1:4': ['OLEDDATA:1:4:END'],
    });
    assert.equal(await client.readIcon(1, 3), null);
    assert.equal(await client.readIcon(1, 4), null);
  });

  test('readPageIcon reads its own prefix and an error reply gives none', async () => {
    const { client } = await scripted({
      'GET_OLED_PG:0:1:5': ['OLEDDATA:0:1:5:0:ff', 'OLEDDATA:0:P1:5:0:0a0b', 'OLEDDATA:0:P1:5:END'],
      'GET_OLED_PG:0:3:5': ['ERR:RANGE'],
    });
    const icon = await client.readPageIcon(0, 1, 5);
    assert.deepEqual([icon[0], icon[1]], [10, 11]);
    assert.equal(await client.readPageIcon(0, 3, 5), null);
  });
});

describe('store requests', () => {
  test('info, read, begin, data and end', async () => {
    const { bridge, client } = await scripted({
      MSTORE_INFO: ['MSTORE:INFO:1000:DEADBEEF:8192'],
      PSTORE_INFO: ['PSTORE:INFO:x::'],
      'MSTORE_GET:192:4': ['MSTORE:DATA:192:00ff10Ab'],
      'MSTORE_BEGIN:1000:abcd': ['MSTORE:READY'],
      'PSTORE_BEGIN:20:ffffffff': ['PSTORE:READY'],
      'MSTORE_DATA:0:0a0b': ['MSTORE:ACK:0:2'],
      MSTORE_END: ['MSTORE:OK:1000:abcd'],
    });
    assert.deepEqual(await client.macroStoreInfo(), { len: 1000, crc: 0xdeadbeef, max: 8192, readable: true });
    // Fields that are not numbers read as 0, and the line as not readable: no store of 0 bytes.
    assert.deepEqual(await client.profileStoreInfo(), { len: 0, crc: 0, max: 0, readable: false });
    assert.deepEqual([...(await client.macroStoreRead(192, 4))], [0, 255, 16, 171]);
    assert.equal(await client.macroStoreBegin(1000, 0x0000abcd), 'MSTORE:READY');
    assert.equal(await client.profileStoreBegin(20, -1), 'PSTORE:READY');
    assert.equal(await client.macroStoreWrite(0, '0a0b'), 'MSTORE:ACK:0:2');
    assert.equal(await client.macroStoreEnd(), 'MSTORE:OK:1000:abcd');
    assert.deepEqual(bridge.sent.filter((l) => l.includes('BEGIN')), ['MSTORE_BEGIN:1000:abcd', 'PSTORE_BEGIN:20:ffffffff']);
  });

  test("a refused write says what was refused; a refused read fails with the device's text without ERR:", async () => {
    const { client } = await scripted({
      'MSTORE_BEGIN:99999:1': ['ERR:FULL'], PSTORE_END: ['ERR:CRC'], 'MSTORE_DATA:192:00': ['ERR:OFFSET'], MSTORE_INFO: ['ERR:BUSY'],
    });
    await assert.rejects(client.macroStoreBegin(99999, 1),
      { message: 'El teclado ha rechazado empezar a escribir las macros guardadas en el teclado (99999 bytes) (ERR:FULL)' });
    await assert.rejects(client.profileStoreEnd(), { message: 'El teclado ha rechazado cerrar los perfiles archivados (ERR:CRC)' });
    await assert.rejects(client.macroStoreWrite(192, '00'),
      { message: 'El teclado ha rechazado el byte 192 de las macros guardadas en el teclado (ERR:OFFSET)' });
    await assert.rejects(client.macroStoreInfo(), { message: 'BUSY' });
  });
});

describe('other replies', () => {
  test('OLED_REINIT report', async () => {
    const { client } = await scripted({ OLED_REINIT: ['OLED_REINIT:OK:1,0,1,1:3'] });
    assert.deepEqual(await client.reinitScreens(), { porPantalla: [1, 0, 1, 1], completos: 3 });
  });

  test('OLED_REINIT without the count, and its error line', async () => {
    const first = await scripted({ OLED_REINIT: ['OLED_REINIT:OK:2,2'] });
    assert.deepEqual(await first.client.reinitScreens(), { porPantalla: [2, 2], completos: 0 });
    const second = await scripted({ OLED_REINIT: ['ERR:OLED_REINIT'] });
    await assert.rejects(second.client.reinitScreens(), { message: 'ERR:OLED_REINIT' });
  });

  test('profile and page operations answer the index after the last colon, or the reply line', async () => {
    const { client } = await scripted({
      ADD_PROFILE: ['PROFILE:ADDED:3'],
      'DUP_PROFILE:1': ['PROFILE:ADDED:x:4'],
      'SET_PAGE:1': ['PAGE:OK:1'],
    });
    assert.equal(await client.addProfile(), 3);
    assert.equal(await client.duplicateProfile(1), 4);
    assert.equal(await client.setPage(1), 'PAGE:OK:1');
  });

  // No write waits for its time-out on a refusal, and the message says, in the user's words, what was refused.
  test('every write fails at once on any "ERR:" reply, naming what the device refused', async () => {
    const rows = [
      [(c) => c.setProfile(9), 'SET_PROFILE:9', 'el cambio al perfil 10'],
      [(c) => c.setScreenTimeout(3), 'SET_TIMEOUT:3', 'el tiempo de apagado de las pantallas'],
      [(c) => c.setMenuKey(1), 'SET_MENUKEY:1', 'el modo de la tecla de menú'],
      [(c) => c.setRotInvert(5), 'SET_ROTINV:5', 'el sentido de los mandos'],
      [(c) => c.setHaptic(2), 'SET_HAPTIC:2', 'la vibración'],
      [(c) => c.setHapticLevel(1), 'SET_HAPLEVEL:1', 'la fuerza de la vibración'],
      [(c) => c.setMenuEncoder(2), 'SET_MENUENC:2', 'el mando del menú'],
      [(c) => c.setAnimSpeed(4, 90), 'SET_ANIMSPEED:4:90', 'la velocidad de la animación del fundido'],
      [(c) => c.setIntro(2), 'SET_INTRO:2', 'la animación de inicio'],
      [(c) => c.setHelpExit(30), 'SET_HELP:30', 'el tiempo de la ayuda'],
      [(c) => c.setDemo(true), 'DEMO:1', 'empezar la demostración'],
      [(c) => c.setDemoAuto(60), 'SET_DEMO:60', 'el arranque solo de la demostración'],
      [(c) => c.saveState(), 'SAVE_STATE', 'guardar en su memoria'],
      [(c) => c.setProfileName(3, 'Fotos'), 'SET_NAME:3:Fotos', 'el nombre del perfil 4'],
      [(c) => c.setLabel(3, 0, 'L300'), 'SET_LABEL:3:0:L300', 'la etiqueta 1 del perfil 4'],
      [(c) => c.setKeymap(0, 23, 1, 4), 'SET_KEYMAP:0:23:1:4', 'la tecla 24 del perfil 1'],
      [(c) => c.setRotary(1, 15, 2, 1, 6), 'SET_ROTARY:1:15:2:1:6', 'el mando 16 del perfil 2'],
      [(c) => c.setPageScroll(0, 1, 24, true), 'SET_PSCROLL:0:1:24:1', 'el desplazamiento 2 del perfil 1'],
      [(c) => c.clearIcon(2, 20), 'OLED_CLEAR:2:20', 'borrar el icono del perfil 3'],
      [(c) => c.uploadIcon(0, 4, new Uint8Array(360)), `OLED_CHUNK:0:4:0:${'00'.repeat(90)}`, 'el icono 5 del perfil 1'],
      [(c) => c.setMacroStep(4, 0, 2, 1, 6), 'SET_MACRO_STEP:4:0:2:1:6:1:0', 'el paso 1 de la macro 4'],
      [(c) => c.truncateMacro(4, 2), 'MACRO_TRUNC:4:2', 'acortar la macro 4'],
      [(c) => c.clearMacro(4), 'MACRO_CLEAR:4', 'borrar la macro 4'],
      [(c) => c.addProfile(), 'ADD_PROFILE', 'un perfil nuevo'],
      [(c) => c.deleteProfile(0), 'DEL_PROFILE:0', 'borrar el perfil 1'],
      [(c) => c.addPage(0), 'ADD_PAGE:0:0', 'una página nueva en el perfil 1'],
      [(c) => c.deletePage(1, 2), 'DEL_PAGE:1:2', 'borrar la página 3 del perfil 2'],
      [(c) => c.setPage(3), 'SET_PAGE:3', 'el cambio a la página 4'],
    ];
    for (const [call, line, what] of rows) {
      const { bridge, client } = await scripted({ [line]: ['ERR:TEST'] });
      await assert.rejects(call(client), { name: 'DeviceRefusal', message: `El teclado ha rechazado ${what} (ERR:TEST)`, reply: 'ERR:TEST' }, line);
      assert.deepEqual(bridge.sent, [line], `${line}: sent once, not tried again`);
    }
    // The wheel is named as such.
    const wheel = new FakeBridge();
    wheel.respond = (line) => (line === 'SET_HAPTIC:1' ? ['ERR:TEST'] : null);
    const client = createDeviceClient({ bridge: wheel });
    client.startConnectionRouting();
    wheel.attach('DALU_WHEEL:fw=1.0');
    await wheel.settle();
    await assert.rejects(client.setHaptic(1), { message: 'La rueda ha rechazado la vibración (ERR:TEST)' });
  });

  test('a game refused by the demo fails with its line; a plain start lets other errors pass by', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { bridge, client } = await scripted({ 'GAME:1:AUTO': ['ERR:DEMO:OFF'], 'GAME:1': ['ERR:DEMO:OFF'] });
    await assert.rejects(client.startGame({ auto: true }), { message: 'ERR:DEMO:OFF' });
    const plain = client.startGame().catch((err) => err.message);
    await bridge.settle();
    t.mock.timers.tick(4000);
    assert.equal(await plain, 'Sin respuesta a "GAME:1"');
  });
});
