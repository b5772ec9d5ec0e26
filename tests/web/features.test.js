import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  FeatureTable, hasFeature, missingFeatures, compareVersionText, firmwareOf, isWheel, hasScreens, keyCount,
  nameLength, labelLength, macroSlotCount, introCount, deviceWords, keyName,
} from '../../web/src/features.js';

const kb = (fw, fields = {}) => ({ device: 'DALU_V4', fw, ...fields });
const wheel = (fields = {}) => ({ device: 'DALU_WHEEL', fw: '1.2', ...fields });
const labelOf = (key) => FeatureTable.find((row) => row.key === key).label;

test('compareVersionText reads numeric pieces, missing and non-numeric pieces count 0', () => {
  const rows = [
    ['4.8', '4.12', -1],
    ['4.12', '4.8', 1],
    ['4.1', '4.1.0', 0],
    ['4.9', '4.27', -1],
    ['5', '4.99', 1],
    ['4.x', '4.0', 0],
    ['', '0.0', 0],
    ['4.36.1', '4.36', 1],
  ];
  for (const [a, b, expected] of rows) assert.equal(compareVersionText(a, b), expected, `${a} vs ${b}`);
});

test('firmwareOf defaults to 0.0', () => {
  assert.deepEqual([firmwareOf(kb('4.2')), firmwareOf({ fw: '' }), firmwareOf({}), firmwareOf(null)], ['4.2', '0.0', '0.0', '0.0']);
});

describe('hasFeature', () => {
  const rows = [
    ['keyboard at 4.20 without the flag has macroText', kb('4.20'), 'macroText', true],
    ['the flag set to 0 takes it away whatever the version', kb('4.20', { macrotext: '0' }), 'macroText', false],
    ['an empty flag takes it away too', kb('4.36', { games: '' }), 'games', false],
    ['the flag gives it on an old version', kb('3.0', { macrotext: '1' }), 'macroText', true],
    ['any value other than 0 counts', kb('3.0', { maxpages: '4' }), 'pages', true],
    ['4.8 is below 4.12 (mirror)', kb('4.8'), 'mirror', false],
    ['4.12 has mirror', kb('4.12'), 'mirror', true],
    ['4.9 lacks profileArchive (4.27)', kb('4.9'), 'profileArchive', false],
    ['haptic only through its flag', kb('9.9'), 'haptic', false],
    ['haptic flag on an old keyboard', kb('2.0', { haptic: '1' }), 'haptic', true],
    ['unknown key', kb('9.9'), 'teleport', false],
    ['no information', null, 'read', false],
    ['wheel base set', wheel(), 'perProfileWheel', true],
    ['wheel without a flag lacks the rest', wheel({ fw: '9.9' }), 'pages', false],
    ['wheel with a flag', wheel({ games: '1' }), 'games', true],
    ['upper-case flags do not count (keys are lower-cased by the hosts)', kb('2.0', { MACROTEXT: '1' }), 'macroText', false],
  ];
  for (const [name, info, key, expected] of rows) test(name, () => assert.equal(hasFeature(info, key), expected));

  test('the wheel without flags has exactly its base set', () => {
    const have = FeatureTable.filter((row) => hasFeature(wheel(), row.key)).map((row) => row.key);
    assert.deepEqual(have, ['read', 'profiles', 'perProfileWheel']);
  });
});

describe('missingFeatures', () => {
  const versioned = FeatureTable.filter((row) => row.since).map((row) => row.label);

  test('without information every row with a version is missing, in table order', () => {
    assert.deepEqual(missingFeatures(null), versioned);
    assert.equal(versioned.length, 25);
  });

  test('at a few firmware versions', () => {
    assert.deepEqual(missingFeatures(kb('4.36')), []);
    assert.deepEqual(missingFeatures(kb('4.29')), ['helpOn', 'demo', 'macroFlow', 'oledReinit'].map(labelOf));
    assert.deepEqual(missingFeatures(kb('4.0')).slice(0, 3), ['hash', 'bootsel', 'profileIcon'].map(labelOf));
    assert.deepEqual(missingFeatures(kb('2.5')).slice(0, 3), ['profiles', 'superDial', 'perProfileWheel'].map(labelOf));
    assert.ok(missingFeatures(kb('4.9')).includes(labelOf('profileArchive')));
    assert.ok(!missingFeatures(kb('4.9')).includes(labelOf('animSpeed')));
  });

  test('rows without a version are never listed, and flags can fill the gaps', () => {
    assert.ok(!missingFeatures(kb('1.0')).includes(labelOf('haptic')));
    assert.deepEqual(missingFeatures(kb('4.35', { helpon: '1', macroflow: '1', oledreinit: '0' })), [labelOf('oledReinit')]);
  });
});

describe('device kind', () => {
  test('screens, keys and names', () => {
    assert.equal(isWheel(wheel()), true);
    assert.equal(isWheel(kb('4.36')), false);
    assert.equal(isWheel(null), false);
    assert.deepEqual([hasScreens(kb('4.36')), hasScreens(kb('4.36', { oleds: '0' })), hasScreens(kb('4.36', { oleds: '10' })), hasScreens(null), hasScreens(wheel())], [true, false, true, true, false]);
    assert.deepEqual([keyCount(wheel()), keyCount(wheel({ keys: '3' })), keyCount(kb('4.36')), keyCount(kb('4.36', { keys: 'x' })), keyCount(kb('4.36', { keys: '0' }))], [2, 3, 12, 12, 12]);
    assert.deepEqual([nameLength(null), nameLength(kb('4.36', { namelen: '12' }))], [7, 12]);
    assert.deepEqual([labelLength(null), macroSlotCount(null), introCount(null), introCount(kb('4.36', { intro: '6' }))], [7, 64, 1, 6]);
  });

  test('words and key names', () => {
    assert.deepEqual(deviceWords(wheel()), { el: 'la rueda', El: 'La rueda', del: 'de la rueda', en: 'en la rueda', gone: 'La rueda ya no está conectada' });
    assert.deepEqual(deviceWords(null), { el: 'el teclado', El: 'El teclado', del: 'del teclado', en: 'en el teclado', gone: 'El teclado ya no está conectado' });
    assert.deepEqual([keyName(wheel(), 0), keyName(wheel(), 1), keyName(kb('4.36'), 9)], ['Botón derecho', 'Botón izquierdo', 'Tecla 10']);
  });
});
