import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { LabelIconCatalog, findLabelIcon, findProfileIcon, catalogIcon, catalogCaption } from '../../web/src/label-icons.js';
import { BuiltinIconNames } from '../../web/src/key-screen-icons.js';
import { textWidth, codePointsOf } from '../../web/src/key-screen.js';

const iconOfRow = (row) => BuiltinIconNames[catalogIcon(row)];

describe('catalog rows', () => {
  test('385 rows of four forms', () => {
    assert.equal(LabelIconCatalog.length, 385);
    const forms = { plain: 0, profileLabel: 0, profile: 0, game: 0 };
    for (const [label] of LabelIconCatalog) {
      assert.match(label, /^[\x21-\x7e]+$/);
      if (label.startsWith('@')) forms.profile++;
      else if (label.startsWith('#')) forms.game++;
      else if (label.includes('/')) forms.profileLabel++;
      else forms.plain++;
    }
    assert.deepEqual(forms, { plain: 339, profileLabel: 8, profile: 28, game: 10 });
  });

  test('every row names an existing icon, and no two rows share a key', () => {
    const keys = new Set();
    for (const [label, icon] of LabelIconCatalog) {
      assert.ok(Number.isInteger(icon) && icon >= 0 && icon < BuiltinIconNames.length, label);
      keys.add(label.toUpperCase());
    }
    assert.equal(keys.size, LabelIconCatalog.length);
  });

  test('icons reached by name only are in no row', () => {
    const used = new Set(LabelIconCatalog.map(([, icon]) => icon));
    for (const name of ['profiles', 'moon', 'moon_off', 'wheel', 'info', 'help', 'back', 'timer1', 'timer5', 'timer10',
      'xmark', 'pc', 'pc_off', 'calendar', 'pages']) {
      assert.ok(!used.has(BuiltinIconNames.indexOf(name)), name);
    }
  });

  test('every caption is set and fits 72 px in the small font', () => {
    for (const [label, , caption] of LabelIconCatalog) {
      assert.ok(caption.trim().length > 0, label);
      const w = textWidth(codePointsOf(caption), false, 1);
      assert.ok(w <= 72, `${label}: "${caption}" is ${w} px`);
    }
    const contraste = LabelIconCatalog.find(([l]) => l === 'AUTOCON');
    assert.equal(textWidth(codePointsOf(contraste[2]), false, 1), 70);
  });
});

describe('lookups', () => {
  test('labels match without regard to a-z case', () => {
    for (const label of ['copy', 'Copy', 'COPY']) {
      const row = findLabelIcon('', label);
      assert.equal(iconOfRow(row), 'copy');
      assert.equal(catalogCaption(row), 'Copiar');
    }
  });

  test('a non-ASCII letter matches only its own bytes', () => {
    assert.equal(findLabelIcon('', 'CÖPY'), -1);
    assert.equal(findLabelIcon('', 'cöpy'), -1);
  });

  test('profile rows win inside their profile', () => {
    const cases = [
      ['PREM', 'CUT', 'razor', 'Cuchilla'],
      ['premier', 'cut', 'razor', 'Cuchilla'],
      ['PREM', 'SELC', 'pointer', 'Selección'],
      ['PHTS', 'SELC', 'marquee', 'Marco'],
      ['OTRO', 'SELC', 'select', 'Selección'],
      ['', 'CUT', 'cut', 'Cortar'],
      ['OFIM', 'CUT', 'cut', 'Cortar'],
      ['FUSION', 'TRIM', 'trim_sketch', 'Recortar'],
      ['WINDOWS', 'RUN', 'run_box', 'Ejecutar'],
    ];
    for (const [profile, label, icon, caption] of cases) {
      const row = findLabelIcon(profile, label);
      assert.equal(iconOfRow(row), icon, `${profile}/${label}`);
      assert.equal(catalogCaption(row), caption);
    }
  });

  test('a profile name is its first 8 bytes, never a prefix of a row', () => {
    assert.equal(iconOfRow(findLabelIcon('PREMIERX', 'CUT')), 'cut');
    assert.equal(iconOfRow(findLabelIcon('PREMIER', 'CUT')), 'razor');
  });

  test('an empty label finds nothing', () => {
    assert.equal(findLabelIcon('', ''), -1);
    assert.equal(findLabelIcon('PREM', ''), -1);
    assert.equal(findLabelIcon('', null), -1);
  });

  test('game rows are ordinary rows', () => {
    assert.equal(iconOfRow(findLabelIcon('', '#TOPOS')), 'mole');
    assert.equal(iconOfRow(findLabelIcon('', '#blackj')), 'cards');
  });

  test('profile icons', () => {
    for (const name of ['OFIM', 'ofim', 'Ofim']) {
      const row = findProfileIcon(name);
      assert.equal(iconOfRow(row), 'briefcase');
      assert.equal(catalogCaption(row), 'Oficina');
    }
    assert.equal(catalogCaption(findProfileIcon('PREMIER')), 'Premiere');
    assert.equal(findProfileIcon('PREMIERE PRO'), -1);
    assert.equal(findProfileIcon('OFIMATICA'), -1);
    assert.equal(findProfileIcon(''), -1);
    assert.equal(findProfileIcon('COPY'), -1);
    assert.equal(catalogIcon(-1), -1);
    assert.equal(catalogCaption(9999), '');
  });
});
