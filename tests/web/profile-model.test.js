import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  readProfileLines, profileReader, emptyPage, attachPageForwarding, specialKeyRole, labelSlotOf, keySlotOf,
  rotarySlotOf, scrollIndexOf, scrollOf, isMenuKnobSlot, hasMenuControl, iconToHex, iconFromHex, maskHas,
  MAX_DEVICE_PAGES,
} from '../../web/src/profile-model.js';

const reply = (p, ...rests) => [...rests.map((r) => `PROF:${p}:${r}`), `PROF:${p}:END`];

describe('GET_PROFILE reader', () => {
  test('PAGES 3 of at most 4 with records only for page 0 gives three pages, the last two empty', () => {
    const profile = readProfileLines(2, reply(2, 'NAME:Foto', 'PAGES:3:4', 'P0:LBL:0:COPIAR', 'P0:KEY:0:1:6',
      'P0:ROT:15:2:1:29', 'P0:SCR:1:30:1', 'P0:OLEDMASK:1048577'));
    assert.equal(profile.idx, 2);
    assert.equal(profile.name, 'Foto');
    assert.equal(profile.pageCount, 3);
    assert.equal(profile.maxPages, 4);
    assert.equal(profile.pages.length, 3);
    assert.equal(profile.pages[0].labels[0], 'COPIAR');
    assert.deepEqual(profile.pages[0].keys[0], { modifier: 1, keycode: 6 });
    assert.deepEqual(profile.pages[0].rotary[15], { type: 2, modifier: 1, keycode: 29 });
    assert.deepEqual(profile.pages[0].scroll[1], { detentsPerRev: 30, invert: true });
    assert.equal(profile.pages[0].oledMask, 1048577);
    assert.deepEqual(profile.pages[1], emptyPage());
    assert.deepEqual(profile.pages[2], emptyPage());
  });

  test('a reply without pages (an older device) is one page with everything that came', () => {
    const profile = readProfileLines(0, reply(0, 'NAME:Viejo', 'LBL:4:A:B', 'KEY:23:251:3', 'OLEDMASK:6'));
    assert.equal(profile.pageCount, 1);
    assert.equal(profile.maxPages, 1);
    assert.equal(profile.pages.length, 1);
    assert.equal(profile.pages[0].labels[4], 'A:B');
    assert.deepEqual(profile.pages[0].keys[23], { modifier: 251, keycode: 3 });
    assert.equal(profile.labels[4], 'A:B');
    assert.equal(profile.oledMask, 6);
  });

  test('page-numbered records create the pages below them; records of the spare page are dropped', () => {
    const profile = readProfileLines(1, reply(1, 'P2:LBL:1:X', 'LBL:1:perdida'));
    assert.equal(profile.pages.length, 3);
    assert.equal(profile.pages[2].labels[1], 'X');
    assert.equal(profile.pages[0].labels[1], '');
    assert.equal(profile.pageCount, 1);
  });

  test('records with slots out of range are taken and ignored; unknown records are not consumed', () => {
    const reader = profileReader(0);
    const taken = ['PROF:0:P0:LBL:20:X', 'PROF:0:P0:KEY:24:1:4', 'PROF:0:P0:ROT:16:1:0:7', 'PROF:0:P0:SCR:2:9:0',
      'PROF:0:P0:KEY:-1:1:4', 'PROF:0:NAME:a:b'].map((l) => reader.collect(l));
    assert.deepEqual(taken, [true, true, true, true, true, true]);
    assert.equal(reader.collect('PROF:0:P0:FOO:1'), false);
    assert.equal(reader.collect('PROF:0:FOO:1'), false);
    assert.equal(reader.collect('PROF:1:NAME:otro'), false);
    assert.equal(reader.collect('PROF:0:END'), false);
    const profile = reader.finish();
    assert.equal(profile.name, 'a:b');
    assert.deepEqual(profile.pages[0], emptyPage());
  });

  test('page numbers beyond the device maximum are ignored instead of growing the model', () => {
    const profile = readProfileLines(0, reply(0, 'PAGES:2:4', 'P3:LBL:0:ULTIMA', 'P4:LBL:0:FUERA',
      'P99999999999:KEY:0:1:4', 'P123456789012345678901234567890:LBL:0:X'));
    assert.equal(profile.pages.length, 4);
    assert.equal(profile.pages[3].labels[0], 'ULTIMA');
    assert.equal(profile.pageCount, 2);
  });

  test('pages created before the PAGES record are cut back to its maximum', () => {
    const profile = readProfileLines(0, reply(0, 'P7:LBL:0:X', 'P1:LBL:0:Y', 'PAGES:2:2'));
    assert.equal(profile.pages.length, 2);
    assert.equal(profile.pages[1].labels[0], 'Y');
  });

  test('an absurd PAGES record is bounded (it would otherwise never finish)', () => {
    const profile = readProfileLines(0, reply(0, 'PAGES:4000000000:4000000000', 'P5000:LBL:0:X'));
    assert.equal(profile.maxPages, MAX_DEVICE_PAGES);
    assert.equal(profile.pageCount, MAX_DEVICE_PAGES);
    assert.equal(profile.pages.length, MAX_DEVICE_PAGES);
  });

  test('PAGES with zero or missing numbers counts as one page of at most one', () => {
    const profile = readProfileLines(0, reply(0, 'PAGES:0'));
    assert.equal(profile.pageCount, 1);
    assert.equal(profile.maxPages, 1);
    assert.equal(profile.pages.length, 1);
  });
});

describe('page forwarding', () => {
  const twoPages = () => {
    const profile = readProfileLines(0, reply(0, 'PAGES:2:4', 'P0:LBL:3:cero', 'P1:LBL:3:uno'));
    return profile;
  };

  test('writing labels[3] lands on page pageIdx, or on page 0 when that page is missing', () => {
    const profile = readProfileLines(0, reply(0, 'PAGES:3:4'));
    profile.pageIdx = 2;
    profile.labels[3] = 'dos';
    assert.equal(profile.pages[2].labels[3], 'dos');
    const two = twoPages();
    two.pageIdx = 5;
    two.labels[3] = 'cambiado';
    assert.equal(two.pages[0].labels[3], 'cambiado');
    assert.equal(two.pages[1].labels[3], 'uno');
  });

  test('forwarded fields follow pageIdx and stay out of the serialised form', () => {
    const profile = twoPages();
    assert.equal(profile.labels[3], 'cero');
    profile.pageIdx = 1;
    assert.equal(profile.labels[3], 'uno');
    profile.oledMask = 9;
    assert.equal(profile.pages[1].oledMask, 9);
    assert.deepEqual(Object.keys(JSON.parse(JSON.stringify(profile))).sort(), ['idx', 'maxPages', 'name', 'pageCount', 'pageIdx', 'pages']);
  });

  test('an old profile with its own fields and no pages gets them as its page 0', () => {
    const old = attachPageForwarding({ name: 'x', pageIdx: 0, labels: ['a'], oledMask: 3 });
    assert.equal(old.pages.length, 1);
    assert.equal(old.pages[0].labels[0], 'a');
    assert.equal(old.oledMask, 3);
    assert.deepEqual(old.pages[0].keys, emptyPage().keys);
  });
});

describe('slots of the two layers', () => {
  test('label slots: keys 1-9 and 11 have screens, keys 10 and 12 none', () => {
    const normal = Array.from({ length: 12 }, (_, k) => labelSlotOf(k, 'normal'));
    const superLayer = Array.from({ length: 12 }, (_, k) => labelSlotOf(k, 'super'));
    assert.deepEqual(normal, [0, 1, 2, 3, 4, 5, 6, 7, 8, -1, 9, -1]);
    assert.deepEqual(superLayer, [10, 11, 12, 13, 14, 15, 16, 17, 18, -1, 19, -1]);
  });

  test('key, knob and scroll slots move by 12, 8 and 1 on the SUPER layer', () => {
    assert.equal(keySlotOf(3, 'normal'), 3);
    assert.equal(keySlotOf(3, 'super'), 15);
    assert.equal(rotarySlotOf(7, 'super'), 15);
    assert.equal(rotarySlotOf(7, 'normal'), 7);
    assert.equal(scrollIndexOf('super'), 1);
    assert.equal(scrollIndexOf('normal'), 0);
    const page = emptyPage();
    page.scroll[1] = { detentsPerRev: 30, invert: true };
    assert.deepEqual(scrollOf(page, 'super'), { detentsPerRev: 30, invert: true });
    assert.deepEqual(scrollOf({}, 'super'), { detentsPerRev: 21, invert: false });
  });

  test('the SUPER and menu keys, menu knob slots and the menu control follow the menu settings', () => {
    const cases = [
      // menuKeyMode, menuEncoder, role of key index 9, menu knob slots, hasMenuControl
      [0, 0, 'menu', [], true],
      [1, 0, null, [], false],
      [1, 1, null, [0, 1, 2], true],
      [1, 2, null, [3, 4, 5], true],
    ];
    for (const [menuKeyMode, menuEncoder, role, knobs, control] of cases) {
      const s = { menuKeyMode, menuEncoder };
      assert.equal(specialKeyRole(9, s), role);
      assert.equal(specialKeyRole(11, s), 'super');
      assert.equal(specialKeyRole(0, s), null);
      assert.deepEqual(Array.from({ length: 16 }, (_, i) => i).filter((i) => isMenuKnobSlot(i, s)), knobs);
      assert.equal(hasMenuControl(s), control);
    }
  });
});

describe('icon bitmaps', () => {
  test('icons round-trip through 720 hexadecimal digits; other texts are refused', () => {
    const icon = Uint8Array.from({ length: 360 }, (_, i) => (i * 37) & 255);
    const hex = iconToHex(icon);
    assert.equal(hex.length, 720);
    assert.deepEqual(iconFromHex(hex.toUpperCase()), icon);
    assert.equal(iconFromHex(hex.slice(2)), null);
    assert.equal(iconFromHex(`zz${hex.slice(2)}`), null);
  });

  test('maskHas reads bits of masks wider than 32 bits', () => {
    assert.ok(maskHas(2 ** 20, 20));
    assert.ok(maskHas(2 ** 40 + 8, 3));
    assert.ok(!maskHas(2 ** 40 + 8, 20));
    assert.ok(!maskHas(null, 0));
  });
});
