import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { crc32 as zlibCrc32 } from 'node:zlib';
import { KeyboardModel, Crc32, crc32, deviceProfileHash, emptyDevicePage, hex8 } from '../virtual-device/vocabulary.js';

const one = (model, line) => {
  const replies = model.handle(line);
  assert.ok(Array.isArray(replies), `${line} is a vocabulary command`);
  return replies;
};

test('lines outside the vocabulary, and commands the firmware lacks, answer null', () => {
  const model = new KeyboardModel({ unsupported: ['GET_HASH'] });
  for (const line of ['ACK', 'HOST_APP:1', 'HELLO', '', 'GET_HASH']) assert.equal(model.handle(line), null, line);
});

describe('working copy and flash', () => {
  test('changes live in RAM until SAVE_STATE; a restart brings back the flash copy', () => {
    const model = new KeyboardModel();
    one(model, 'SET_LABEL:0:2:Nuevo');
    one(model, 'SET_TIMEOUT:10');
    model.restart();
    assert.equal(model.profiles[0].pages[0].labels[2], '');
    assert.ok(one(model, 'GET_STATE').includes('STATE:TIMEOUT:5'));
    one(model, 'SET_LABEL:0:2:Nuevo');
    assert.deepEqual(one(model, 'SAVE_STATE'), ['SAVE:OK']);
    one(model, 'SET_LABEL:0:2:Otro');
    model.restart();
    assert.equal(model.profiles[0].pages[0].labels[2], 'Nuevo');
  });

  test('RESET_DEFAULTS resets the working copy only', () => {
    const model = new KeyboardModel({ profiles: 3 });
    one(model, 'SET_NAME:0:Guardado');
    one(model, 'SAVE_STATE');
    assert.deepEqual(one(model, 'RESET_DEFAULTS'), ['RESET:OK']);
    assert.equal(model.profiles[0].name, 'Perfil1');
    model.restart();
    assert.equal(model.profiles[0].name, 'Guardado');
  });

  test('the byte stores are written to flash by their END, after the CRC check', () => {
    const model = new KeyboardModel({ mstoreMax: 64 });
    const data = Buffer.from('DMB\x01hola');
    const crc = zlibCrc32(data).toString(16);
    assert.deepEqual(one(model, `MSTORE_BEGIN:${data.length}:${crc}`), ['MSTORE:READY']);
    assert.deepEqual(one(model, `MSTORE_DATA:0:${data.subarray(0, 4).toString('hex')}`), ['MSTORE:ACK:0:4']);
    assert.deepEqual(one(model, `MSTORE_DATA:4:${data.subarray(4).toString('hex').toUpperCase()}`), ['MSTORE:ACK:4:4']);
    assert.deepEqual(one(model, 'MSTORE_END'), [`MSTORE:OK:8:${crc}`]);
    model.restart();
    assert.deepEqual(one(model, 'MSTORE_INFO'), [`MSTORE:INFO:8:${crc}:64`]);
    assert.deepEqual(one(model, 'MSTORE_GET:2:3'), [`MSTORE:DATA:2:${data.subarray(2, 5).toString('hex')}`]);
    assert.deepEqual(one(model, 'PSTORE_INFO'), ['PSTORE:INFO:0:0:16384']);
  });

  test('store errors: too large, wrong CRC, no BEGIN, out of range, bad hex', () => {
    const model = new KeyboardModel({ pstoreMax: 4 });
    assert.deepEqual(one(model, 'PSTORE_BEGIN:5:1'), ['ERR:FULL']);
    assert.deepEqual(one(model, 'PSTORE_DATA:0:00'), ['ERR:NOBEGIN']);
    assert.deepEqual(one(model, 'PSTORE_END'), ['ERR:NOBEGIN']);
    one(model, 'PSTORE_BEGIN:2:1234');
    assert.deepEqual(one(model, 'PSTORE_DATA:1:0000'), ['ERR:RANGE']);
    assert.deepEqual(one(model, 'PSTORE_DATA:0:0g'), ['ERR:HEX']);
    one(model, 'PSTORE_DATA:0:0102');
    assert.deepEqual(one(model, 'PSTORE_END'), ['ERR:CRC']);
    assert.deepEqual(one(model, 'PSTORE_INFO'), ['PSTORE:INFO:0:0:4']);
    assert.deepEqual(one(model, 'PSTORE_GET:1:1'), ['ERR:RANGE']);
  });
});

describe('profiles and pages', () => {
  test('ADD_PROFILE up to the limit, then ERR:MAX; DEL_PROFILE keeps one', () => {
    const model = new KeyboardModel({ maxProfiles: 2 });
    assert.deepEqual(one(model, 'ADD_PROFILE'), ['PROFILE:ADDED:1']);
    assert.deepEqual(one(model, 'ADD_PROFILE'), ['ERR:MAX']);
    assert.deepEqual(one(model, 'DUP_PROFILE:0'), ['ERR:MAX']);
    assert.deepEqual(one(model, 'DEL_PROFILE:5'), ['ERR:RANGE']);
    assert.deepEqual(one(model, 'DEL_PROFILE:0'), ['PROFILE:DELETED:0']);
    assert.deepEqual(one(model, 'DEL_PROFILE:0'), ['ERR:LAST']);
  });

  test('deleting a profile before the active one keeps the same profile active', () => {
    const model = new KeyboardModel({ profiles: 3 });
    one(model, 'SET_NAME:2:Tres');
    one(model, 'SET_PROFILE:2');
    one(model, 'DEL_PROFILE:0');
    assert.equal(model.profiles[model.activeProfile].name, 'Tres');
  });

  test('writes land on the page shown for the active profile and on page 0 of another', () => {
    const model = new KeyboardModel({ profiles: 2 });
    one(model, 'ADD_PAGE:0:0');
    one(model, 'ADD_PAGE:1:0');
    assert.deepEqual(one(model, 'SET_PAGE:1'), ['PAGE:OK:1']);
    one(model, 'SET_LABEL:0:5:activo');
    one(model, 'SET_LABEL:1:5:otro');
    assert.deepEqual([model.profiles[0].pages[1].labels[5], model.profiles[0].pages[0].labels[5]], ['activo', '']);
    assert.deepEqual([model.profiles[1].pages[0].labels[5], model.profiles[1].pages[1].labels[5]], ['otro', '']);
    assert.deepEqual(one(model, 'SET_PAGE:2'), ['ERR:RANGE']);
  });

  test('page limits, copies and deletion', () => {
    const model = new KeyboardModel({ maxPages: 2 });
    one(model, 'SET_KEYMAP:0:0:1:4');
    assert.deepEqual(one(model, 'ADD_PAGE:0:1'), ['PAGE:ADDED:0:1']);
    assert.deepEqual(model.profiles[0].pages[1].keys[0], [1, 4]);
    assert.deepEqual(one(model, 'ADD_PAGE:0:0'), ['ERR:MAX']);
    one(model, 'SET_PAGE:1');
    assert.deepEqual(one(model, 'DEL_PAGE:0:1'), ['PAGE:DELETED:0:1']);
    assert.ok(one(model, 'GET_STATE').includes('STATE:PAGE:0:1:2'));
    assert.deepEqual(one(model, 'DEL_PAGE:0:0'), ['ERR:LAST']);
  });

  test('argument checks', () => {
    const model = new KeyboardModel();
    const rows = [
      ['SET_LABEL:0:20:x', 'ERR:RANGE'],
      ['SET_KEYMAP:0:24:0:0', 'ERR:RANGE'],
      ['SET_KEYMAP:0:1:256:0', 'ERR:RANGE'],
      ['SET_ROTARY:0:16:1:0:0', 'ERR:RANGE'],
      ['SET_PSCROLL:0:2:20:0', 'ERR:RANGE'],
      ['SET_PROFILE:3', 'ERR:PROFILE:RANGE'],
      ['SET_MENUKEY:2', 'ERR:MENUKEY:RANGE'],
      ['SET_HAPLEVEL:4', 'ERR:HAPLEVEL:RANGE'],
      ['SET_INTRO:7', 'ERR:INTRO:RANGE'],
      ['SET_HELP:7', 'ERR:HELP:RANGE'],
      ['SET_DEMO:45', 'ERR:DEMO:RANGE'],
      ['SET_ANIMSPEED:5:100', 'ERR:RANGE'],
      ['SET_ANIMSPEED:0:20', 'ERR:RANGE'],
      ['SET_KEYMAP:0:x:0:0', 'ERR:RANGE'],
    ];
    for (const [line, reply] of rows) assert.deepEqual(one(model, line), [reply], line);
  });
});

describe('icons', () => {
  test('chunks build the icon on the page shown; GET_OLED reads it back; OLED_CLEAR removes it', () => {
    const model = new KeyboardModel({ iconLineBytes: 100 });
    const icon = Buffer.from(Uint8Array.from({ length: 360 }, (_, i) => i % 251));
    for (let offset = 0; offset < 360; offset += 90) {
      assert.deepEqual(one(model, `OLED_CHUNK:0:4:${offset}:${icon.subarray(offset, offset + 90).toString('hex')}`), [`OLED:OK:0:4:${offset}:90`]);
    }
    const lines = one(model, 'GET_OLED:0:4');
    assert.deepEqual(lines.map((l) => l.split(':')[3]), ['0', '100', '200', '300', 'END']);
    assert.equal(lines.slice(0, 4).map((l) => l.split(':')[4]).join(''), icon.toString('hex'));
    assert.ok(one(model, 'GET_PROFILE:0').includes('PROF:0:P0:OLEDMASK:16'));
    assert.deepEqual(one(model, 'OLED_CLEAR:0:4'), ['OLED:CLEARED:0:4']);
    assert.deepEqual(one(model, 'GET_OLED:0:4'), ['OLEDDATA:0:4:NONE']);
  });

  test('a chunk past the end writes only what fits; the profile icon is bit 20 of page 0', () => {
    const model = new KeyboardModel();
    assert.deepEqual(one(model, `OLED_CHUNK:0:20:300:${'ab'.repeat(90)}`), ['OLED:OK:0:20:300:60']);
    assert.ok(one(model, 'GET_PROFILE:0').includes(`PROF:0:P0:OLEDMASK:${1 << 20}`));
    assert.deepEqual(one(model, 'GET_OLED_PG:0:0:20').at(-1), 'OLEDDATA:0:P0:20:END');
    assert.deepEqual(one(model, 'GET_OLED_PG:0:1:20'), ['ERR:RANGE']);
  });

  test('chunk errors name the chunk; a keyboard without screens refuses', () => {
    assert.deepEqual(one(new KeyboardModel(), 'OLED_CHUNK:0:21:0:00'), ['ERR:OLED_CHUNK:0:21:0:RANGE']);
    assert.deepEqual(one(new KeyboardModel(), `OLED_CHUNK:0:1:0:${'00'.repeat(91)}`), ['ERR:OLED_CHUNK:0:1:0:HEX']);
    const blind = new KeyboardModel({ oleds: 0 });
    assert.deepEqual(one(blind, 'OLED_CHUNK:0:1:0:00'), ['ERR:OLED_CHUNK:0:1:0:NOSCREEN']);
    assert.deepEqual(one(blind, 'OLED_REINIT'), ['ERR:OLED_REINIT']);
    assert.match(blind.identificationLine(), /:oleds=0:/);
  });
});

describe('device macros', () => {
  test('steps are appended in order, read back, truncated and cleared', () => {
    const model = new KeyboardModel({ maxMacros: 4, macroSteps: 2 });
    assert.deepEqual(one(model, 'SET_MACRO_STEP:1:0:2:1:4:3:20'), ['MACRO:OK:1:0']);
    assert.deepEqual(one(model, 'SET_MACRO_STEP:1:1:3:-5:7:1:0'), ['MACRO:OK:1:1']);
    assert.deepEqual(one(model, 'SET_MACRO_STEP:1:2:1:100:0:1:0'), ['ERR:FULL']);
    assert.deepEqual(one(model, 'SET_MACRO_STEP:2:1:1:100:0:1:0'), ['ERR:RANGE'], 'no gaps');
    assert.deepEqual(one(model, 'SET_MACRO_STEP:4:0:1:100:0:1:0'), ['ERR:RANGE']);
    assert.deepEqual(one(model, 'SET_MACRO_STEP:1:0:5:0:0:1:0'), ['ERR:RANGE'], 'unknown step type');
    assert.deepEqual(one(model, 'GET_MACRO:1'), ['MACRO:1:STEP:0:2:1:4:3:20', 'MACRO:1:STEP:1:3:-5:7:1:0', 'MACRO:1:END']);
    assert.deepEqual(one(model, 'MACRO_TRUNC:1:1'), ['MACRO:TRUNC:OK:1:1']);
    assert.deepEqual(one(model, 'GET_MACRO:1'), ['MACRO:1:STEP:0:2:1:4:3:20', 'MACRO:1:END']);
    assert.deepEqual(one(model, 'MACRO_CLEAR:1'), ['MACRO:CLEARED:1']);
    assert.deepEqual(one(model, 'GET_MACRO:1'), ['MACRO:1:END']);
    assert.deepEqual(one(model, 'GET_MACRO:9'), ['ERR:RANGE']);
  });

  test('flow step types need the macroflow flag', () => {
    const model = new KeyboardModel({ fields: { macroflow: '0' } });
    assert.deepEqual(one(model, 'SET_MACRO_STEP:0:0:8:1:4:1:0'), ['ERR:RANGE']);
    assert.deepEqual(one(new KeyboardModel(), 'SET_MACRO_STEP:0:0:8:1:4:1:0'), ['MACRO:OK:0:0']);
  });
});

describe('profile fingerprint', () => {
  test('the nibble CRC equals the usual CRC-32', () => {
    const bytes = Buffer.from('123456789');
    assert.equal(crc32(bytes), 0xcbf43926);
    assert.equal(new Crc32().bytes(bytes).finish(), zlibCrc32(bytes));
    assert.equal(hex8(0xabc), '00000abc');
  });

  // The serialisation written out independently, CRC'd by zlib.
  function reference(profile) {
    const out = [];
    const text = (t, cut, pad) => {
      const b = [...Buffer.from(t, 'utf8').subarray(0, cut)];
      out.push(...b.slice(0, 8));
      for (let i = Math.min(b.length, 8); i < 8; i++) out.push(0);
      if (pad && b.length > 8) out.push(...b.slice(8));
    };
    text(profile.name, 8, false);
    out.push(profile.pages.length);
    profile.pages.forEach((page, p) => {
      page.labels.forEach((l) => text(l, 16, true));
      page.keys.forEach(([m, k]) => out.push(m, k));
      page.rotary.forEach(([t, m, k]) => out.push(t, m, k));
      page.scroll.forEach(([d, i]) => out.push(d, i));
      let mask = 0;
      page.icons.slice(0, 20).forEach((icon, s) => { if (icon) mask |= 1 << s; });
      out.push(mask & 255, (mask >> 8) & 255, (mask >> 16) & 255, 0);
      page.icons.slice(0, 20).forEach((icon) => { if (icon) out.push(...icon); });
      if (p > 0) assert.equal(page.icons[20], null);
    });
    const profileIcon = profile.pages[0].icons[20];
    out.push(profileIcon ? 1 : 0);
    if (profileIcon) out.push(...profileIcon);
    return zlibCrc32(Buffer.from(out));
  }

  test('matches an independent serialisation of names, labels, actions, masks and icons', () => {
    const first = emptyDevicePage();
    first.labels[0] = 'corto';
    first.labels[1] = 'doce bytes!!';
    first.labels[2] = 'una etiqueta de veinte';
    first.labels[3] = 'ñandú';
    first.keys[5] = [3, 4];
    first.rotary[9] = [2, 1, 30];
    first.scroll[1] = [30, 1];
    first.icons[3] = Uint8Array.from({ length: 360 }, (_, i) => i & 255);
    first.icons[20] = new Uint8Array(360).fill(0x55);
    const second = emptyDevicePage();
    second.icons[19] = new Uint8Array(360).fill(1);
    const profile = { name: 'Nombre de diez', pages: [first, second] };
    assert.equal(deviceProfileHash(profile), reference(profile));
    assert.equal(deviceProfileHash({ name: 'x', pages: [emptyDevicePage()] }), reference({ name: 'x', pages: [emptyDevicePage()] }));
  });

  test('GET_HASH reports every profile with 8 lower-case digits, and follows changes', () => {
    const model = new KeyboardModel({ profiles: 2 });
    const before = one(model, 'GET_HASH');
    assert.equal(before[0], 'HASH:PROFILES:2');
    assert.match(before[1], /^HASH:P:0:[0-9a-f]{8}$/);
    assert.match(before[3], /^HASH:ALL:[0-9a-f]{8}$/);
    assert.equal(before[4], 'HASH:END');
    one(model, 'SET_KEYMAP:1:0:0:4');
    const after = one(model, 'GET_HASH');
    assert.equal(after[1], before[1]);
    assert.notEqual(after[2], before[2]);
    assert.notEqual(after[3], before[3]);
  });
});

describe('state and lines sent on its own', () => {
  test('GET_STATE reports settings, runtime state and the active scroll setting', () => {
    const model = new KeyboardModel({ profiles: 2, scaledAnimSpeed: false });
    one(model, 'SET_PROFILE:1');
    one(model, 'SET_ANIMSPEED:2:150');
    one(model, 'HELP_ON:1');
    one(model, 'SET_PSCROLL:1:0:18:1');
    model.keyEvent(12, true);
    one(model, 'SET_PSCROLL:1:1:40:0');
    const lines = one(model, 'GET_STATE');
    for (const expected of ['STATE:PROFILE:1', 'STATE:PROFILES:2:8', 'STATE:ANIMSPEED:100:100:150:100:100', 'STATE:HELP:10:1', 'STATE:SUPER:1', 'SCROLL:OK:40:0:0:0']) {
      assert.ok(lines.includes(expected), expected);
    }
    assert.equal(lines.at(-1), 'STATE:END');
  });

  test('GET_PROFILE without pages, like an older keyboard', () => {
    const model = new KeyboardModel({ pagedReplies: false });
    const lines = one(model, 'GET_PROFILE:0');
    assert.ok(lines.includes('PROF:0:LBL:0:'));
    assert.ok(!lines.some((l) => l.startsWith('PROF:0:PAGES:') || l.startsWith('PROF:0:P0:')));
  });

  test('events: keys, knobs, wheel, profile and page changes, game mode', () => {
    const model = new KeyboardModel({ profiles: 2, clockUs: () => 4242 });
    assert.deepEqual(model.keyEvent(3, true), ['KEY_EV:3:1:4242']);
    assert.deepEqual(model.knobTurn(2, -3), ['ENC:2:-3']);
    assert.deepEqual(model.knobPress(1, true), ['ENC_SW:1:1']);
    assert.deepEqual(model.wheelTurn(5, 1024), ['WHEEL:5:1024']);
    assert.deepEqual(model.userSelectProfile(1), ['PROFILE:OK:1', 'EV:CTX:1:0:1']);
    one(model, 'ADD_PAGE:1:0');
    assert.deepEqual(model.userSelectPage(1), ['EV:CTX:1:1:2']);
    assert.deepEqual(model.frameShown(7), ['ERR:GAME_OFF']);
    one(model, 'GAME:1');
    assert.deepEqual(model.frameShown(7), ['GAME:SHOWN:7:4242']);
    assert.ok(one(model, 'GET_STATE').includes('STATE:MODE:GAME'));
    assert.deepEqual(one(model, 'GAME_SHOW'), []);
  });

  test('an icon lost from flash is dropped in both copies and announced', () => {
    const model = new KeyboardModel();
    one(model, 'OLED_CHUNK:0:2:0:ff');
    one(model, 'SAVE_STATE');
    assert.deepEqual(model.iconErased(0, 0, 2), ['EV:WARN:OLED:0:0:2']);
    model.restart();
    assert.deepEqual(one(model, 'GET_OLED:0:2'), ['OLEDDATA:0:2:NONE']);
  });

  test('the identification line carries the model and its limits', () => {
    const line = new KeyboardModel({ fw: '4.30', maxPages: 3, fields: { games: '0' } }).identificationLine();
    assert.match(line, /^DALU_V4:fw=4\.30:/);
    assert.match(line, /:maxpages=3:/);
    assert.match(line, /:games=0(:|$)/);
  });
});
