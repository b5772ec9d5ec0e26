import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { deviceMs, encodeGameFrame, parseGameLine } from '../../web/src/games/frame.js';
import {
  GameCanvas, drawChevron, drawLine, fillEllipse, fillRoundRect, getPx, newScreens, setPx,
} from '../../web/src/games/kit.js';

const header = (bytes) => new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0x0a, 1) + 1));

// The lit pixels of one screen as strings of "#" and ".", rows y0..y1, columns x0..x1.
function rows(screen, x0, x1, y0, y1) {
  const out = [];
  for (let y = y0; y <= y1; y++) {
    let line = '';
    for (let x = x0; x <= x1; x++) line += getPx(screen, x, y) ? '#' : '.';
    out.push(line);
  }
  return out;
}

describe('game frame encoding', () => {
  it('the first frame carries all ten screens after its header, in screen order', () => {
    const screens = newScreens();
    screens.forEach((s, i) => s.fill(i + 1));
    const f = encodeGameFrame(null, screens, 7);
    assert.equal(f.mask, 1023);
    assert.equal(f.count, 10);
    assert.equal(header(f.bytes), '\nGAME_BIN:1023:7\n');
    const body = f.bytes.subarray(header(f.bytes).length);
    assert.equal(body.length, 3600);
    for (let s = 0; s < 10; s++) assert.ok(body.subarray(s * 360, (s + 1) * 360).every((b) => b === s + 1));
  });

  it('a later frame holds only the screens that differ, and nothing when none does', () => {
    const last = newScreens();
    const now = newScreens();
    assert.equal(encodeGameFrame(last, now, 3), null);
    setPx(now[0], 5, 5);
    setPx(now[9], 71, 39);
    const f = encodeGameFrame(last, now, 3);
    assert.equal(f.mask, 513);
    assert.equal(header(f.bytes), '\nGAME_BIN:513:3\n');
    const body = f.bytes.subarray(header(f.bytes).length);
    assert.equal(body.length, 720);
    assert.deepEqual(body.subarray(0, 360), now[0]);
    assert.deepEqual(body.subarray(360), now[9]);
  });
});

describe('device lines as game input', () => {
  const cases = [
    ['KEY_EV:5:1:123456', { tipo: 'tecla', tecla: 5, pantalla: 5, pulsada: true, us: 123456 }],
    ['KEY_EV:11:0', { tipo: 'tecla', tecla: 11, pantalla: 10, pulsada: false, us: null }],
    ['KEY_EV:12:1:x', { tipo: 'tecla', tecla: 12, pantalla: null, pulsada: true, us: null }],
    ['KEY_EV:10:1:5', { tipo: 'tecla', tecla: 10, pantalla: null, pulsada: true, us: 5 }],
    ['KEY_EV:a:1', null],
    ['ENC:2:-3', { tipo: 'mando', mando: 2, delta: -3 }],
    ['ENC:1:x', null],
    ['ENC_SW:1:1', { tipo: 'mando-boton', mando: 1, pulsado: true }],
    ['WHEEL:5:1024', { tipo: 'rueda', delta: 5, angulo: 1024 }],
    ['WHEEL:5', null],
    ['WHEEL:5:1024:9', null],
    ['WHEEL:5:ab', null],
    ['GAME:SHOWN:12:4294967295', { tipo: 'acuse', n: 12, us: 4294967295 }],
    ['GAME:SHOWN:x:1', null],
    ['GAME:TIMEOUT', { tipo: 'fin', motivo: 'timeout' }],
    ['MODE:NORMAL', { tipo: 'fin', motivo: 'menu' }],
    ['EV:SCR:1:00', null],
    ['PROFILE:OK:1', null],
  ];
  for (const [line, expected] of cases) {
    it(line, () => {
      const r = parseGameLine(line, 42);
      assert.deepEqual(r, expected && { ...expected, t: 42 });
    });
  }

  it('device stamps subtract modulo 2^32', () => {
    assert.equal(deviceMs(4294967000, 704), 1);
    assert.equal(deviceMs(1000, 251000), 250);
  });
});

describe('drawing kit', () => {
  it('fillEllipse rows follow the rounded half-widths', () => {
    const s = newScreens()[0];
    fillEllipse(s, 10, 10, 4, 2);
    assert.deepEqual(rows(s, 5, 15, 8, 12), [
      '...#####...',
      '.#########.',
      '.#########.',
      '.#########.',
      '...#####...',
    ]);
  });

  it('fillRoundRect insets its corner rows', () => {
    const s = newScreens()[0];
    fillRoundRect(s, 0, 0, 8, 5, 2);
    assert.deepEqual(rows(s, 0, 8, 0, 4), ['..####...', '########.', '########.', '########.', '..####...']);
  });

  it('drawLine steps along the longer axis and rounds the other; clips at the edges', () => {
    const s = newScreens()[0];
    drawLine(s, 0, 0, 4, 2);
    drawLine(s, 70, 38, 75, 43);
    assert.deepEqual(rows(s, 0, 4, 0, 2), ['#....', '.##..', '...##']);
    assert.equal(getPx(s, 71, 39), 1);
  });

  it('drawChevron points in its direction', () => {
    const right = newScreens()[0];
    drawChevron(right, 5, 2, 2, 1, 2);
    assert.deepEqual(rows(right, 0, 6, 0, 4), ['..##...', '...##..', '....##.', '...##..', '..##...']);
    const left = newScreens()[0];
    drawChevron(left, 1, 2, 2, -1, 2);
    assert.deepEqual(rows(left, 0, 6, 0, 4), ['...##..', '..##...', '.##....', '..##...', '...##..']);
  });
});

describe('GameCanvas', () => {
  it('spans its screens with the gaps between them', () => {
    const c = new GameCanvas(newScreens(), [[1, 2, 3], [4, 5, 6], [7, 8, 9]], 16, 14);
    assert.equal(c.ancho, 248);
    assert.equal(c.alto, 148);
    assert.deepEqual(c.destino(0, 0), { pantalla: 1, x: 0, y: 0 });
    assert.deepEqual(c.destino(88.9, 54.2), { pantalla: 5, x: 0, y: 0 });
    assert.deepEqual(c.destino(247, 147), { pantalla: 9, x: 71, y: 39 });
    assert.equal(c.destino(72, 10), null); // gap across
    assert.equal(c.destino(10, 40), null); // gap down
    assert.equal(c.destino(248, 0), null);
    assert.equal(c.destino(-1, 0), null);
  });

  it('draws through destino and loses the points in the gaps', () => {
    const screens = newScreens();
    const c = new GameCanvas(screens, [[1, 2]], 4, 70);
    c.rect(70, 0, 8, 1);
    assert.deepEqual(rows(screens[0], 68, 71, 0, 0), ['..##']);
    assert.deepEqual(rows(screens[1], 0, 3, 0, 0), ['##..']);
    c.limpiar();
    assert.ok(screens.every((s) => s.every((b) => b === 0)));
  });
});
