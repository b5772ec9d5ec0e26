import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  drawLabel, drawKeyLabel, drawProfileScreen, drawPageState, drawBigIcon, drawIconWithCaption, drawText, drawSprite,
  textWidth, labelLayout, hyphenPointBefore, codePointsOf, decodeKeyText, glyphIndex, iconNumber, SCREEN_BYTES,
} from '../../web/src/key-screen.js';
import { SmallFont, BigFont } from '../../web/src/key-screen-fonts.js';
import { SmallIcons, BigIcons, BuiltinIconNames } from '../../web/src/key-screen-icons.js';

const lit = (buf, x, y) => (buf[(y >> 3) * 72 + x] >> (y & 7)) & 1;
const cps = (s) => [...s].map((c) => c.codePointAt(0));
const text = (list) => String.fromCodePoint(...list);
const isBlank = (buf) => buf.every((b) => b === 0);

// An independent painter: lights the given column words at (x, y) on a fresh screen.
function paint(items) {
  const buf = new Uint8Array(360);
  for (const { cols, x, y } of items) {
    cols.forEach((col, i) => {
      for (let r = 0; r < 32; r++) {
        const px = x + i;
        const py = y + r;
        if ((col >>> r) & 1 && px >= 0 && px < 72 && py >= 0 && py < 40) buf[(py >> 3) * 72 + px] |= 1 << (py & 7);
      }
    });
  }
  return buf;
}

// The keyboard's own glyph pictures and page dots.
const SMALL_A = [0x7e, 0x09, 0x09, 0x09, 0x7e];
const BIG_A = [0x3ffc, 0x3ffe, 0x1e7, 0xc3, 0xc3, 0xc3, 0xc3, 0x1e7, 0x3ffe, 0x3ffc];
const DOT_ON_COLS = [0x1c, 0x3e, 0x7f, 0x7f, 0x7f, 0x3e, 0x1c];
const DOT_OFF_COLS = [0x1c, 0x22, 0x41, 0x41, 0x41, 0x22, 0x1c];

describe('label layout', () => {
  const cases = [
    // text, font, spacing, lines as [text, top y, width]
    ['+10 s', 'big', 2, [['+10 s', 13, 48]]],
    ['3 teclas', 'big', 1, [['3 teclas', 13, 67]]],
    ['Abrir app', 'big', 2, [['Abrir', 4], ['app', 22]]],
    ['A la derecha', 'big', 1, [['A la', 4], ['derecha', 22]]],
    ['ACEPTAR', 'big', 2, [['ACEP-', 4], ['TAR', 22]]],
    ['SIN PANTALLA', 'big', 1, [['SIN PAN-', 4], ['TALLA', 22]]],
    ['BOOKMRK', 'small', 1, [['BOOKMRK', 16, 43]]],
    ['Abrir navegador', 'small', 1, [['Abrir', 10], ['navegador', 22]]],
    ['M'.repeat(16), 'small', 1, [['M'.repeat(8), 10], ['M'.repeat(8), 22]]],
    ['W'.repeat(26), 'small', 1, [['W'.repeat(8), 10], ['W'.repeat(7) + '...', 22]]],
    // the split moves back to the last space; line two is cut and loses its trailing space before "..."
    ['uno dos tres cuatro cinco seis siete', 'small', 1, [['uno dos tres', 10], ['cuatro cinco...', 22]]],
  ];
  for (const [input, font, spacing, lines] of cases) {
    test(JSON.stringify(input), () => {
      const layout = labelLayout(input);
      assert.equal(layout.big, font === 'big');
      assert.equal(layout.spacing, spacing);
      assert.deepEqual(layout.lines.map((l) => [text(l.cps), l.y]), lines.map(([t, y]) => [t, y]));
      for (const [t, , w] of lines) if (w !== undefined) assert.equal(textWidth(cps(t), layout.big, spacing), w);
    });
  }

  test('the hyphen counts in the width of line one', () => {
    const { lines, spacing } = labelLayout('SIN PANTALLA');
    assert.ok(textWidth(lines[0].cps, true, spacing) <= 72);
    assert.ok(textWidth(cps('SIN PAN'), true, 2) + 2 + textWidth(cps('-'), true) > 66);
  });

  test('a label is cut to its first 40 code points', () => {
    const first40 = `${'i'.repeat(19)} ${'i'.repeat(20)}`;
    const long = `${first40} ${'i'.repeat(19)}`;
    const layout = labelLayout(long);
    assert.equal(layout.big, true);
    assert.deepEqual(layout.lines.map((l) => text(l.cps)), ['i'.repeat(19), 'i'.repeat(20)]);
    assert.deepEqual(drawLabel(long), drawLabel(first40));
  });

  test('the drawing follows the layout: each line centred on x 36 at its top y', () => {
    for (const input of ['+10 s', 'Abrir app', 'ACEPTAR', 'BOOKMRK', 'Abrir navegador', 'W'.repeat(26)]) {
      const { big, spacing, lines } = labelLayout(input);
      const expected = new Uint8Array(360);
      for (const l of lines) drawText(l.cps, 36, l.y, big, spacing, expected);
      assert.deepEqual(drawLabel(input), expected, input);
    }
  });
});

describe('pixels of the keyboard\'s own glyphs', () => {
  test('big "A" alone is centred at x 31, y 13', () => {
    assert.deepEqual(drawLabel('A'), paint([{ cols: BIG_A, x: 31, y: 13 }]));
  });

  test('big "AA A": glyphs 2 px apart, the space 6 px wide, the run starting at 36 - 42/2', () => {
    assert.deepEqual(drawLabel('AA A'), paint([
      { cols: BIG_A, x: 15, y: 13 }, { cols: BIG_A, x: 27, y: 13 }, { cols: BIG_A, x: 47, y: 13 },
    ]));
  });

  test('"Á" and "Ü"-free capitals with accents draw as their plain letter', () => {
    assert.deepEqual(drawLabel('ÁÁ'), drawLabel('AA'));
    assert.deepEqual(drawLabel('Á'), paint([{ cols: BIG_A, x: 31, y: 13 }]));
  });

  test('ten "A" are one small line at y 16 starting at x 7', () => {
    assert.deepEqual(drawLabel('A'.repeat(10)), paint(Array.from({ length: 10 }, (_, i) => ({ cols: SMALL_A, x: 7 + 6 * i, y: 16 }))));
  });

  test('two words of seven "A" are two small lines at y 10 and 22', () => {
    const row = (y) => Array.from({ length: 7 }, (_, i) => ({ cols: SMALL_A, x: 16 + 6 * i, y }));
    assert.deepEqual(drawLabel('AAAAAAA AAAAAAA'), paint([...row(10), ...row(22)]));
  });

  test('glyphs crossing the screen edge are clipped', () => {
    const buf = drawText(cps('AAAAAAAAAA'), 0, 36, true, 2);
    assert.deepEqual(buf, paint(Array.from({ length: 10 }, (_, i) => ({ cols: BIG_A, x: -59 + 12 * i, y: 36 }))));
  });
});

describe('page state', () => {
  test('one page: a filled dot at x 32, y 10 and the text at y 28', () => {
    const buf = drawPageState(0, 1, '');
    assert.deepEqual(buf, paint([{ cols: DOT_ON_COLS, x: 32, y: 10 }]));
  });

  test('three pages with the second active', () => {
    assert.deepEqual(drawPageState(1, 3, ''), paint([
      { cols: DOT_OFF_COLS, x: 20, y: 10 }, { cols: DOT_ON_COLS, x: 32, y: 10 }, { cols: DOT_OFF_COLS, x: 44, y: 10 },
    ]));
  });

  test('eight pages start at x -10 and are clipped at the left edge', () => {
    const items = Array.from({ length: 8 }, (_, i) => ({ cols: i === 7 ? DOT_ON_COLS : DOT_OFF_COLS, x: -10 + 12 * i, y: 10 }));
    assert.deepEqual(drawPageState(7, 8, ''), paint(items));
  });

  test('the text is the small font centred on x 36 at y 28', () => {
    const expected = paint([{ cols: DOT_ON_COLS, x: 32, y: 10 }, ...[0, 1].map((i) => ({ cols: SMALL_A, x: 31 + 6 * i, y: 28 }))]);
    assert.deepEqual(drawPageState(0, 1, 'AA'), expected);
  });
});

// Random texts: every lit pixel lies in the box of a glyph the layout placed, and the gaps between glyphs stay dark.
describe('glyph boxes', () => {
  function rng(seed) {
    let s = seed >>> 0;
    return () => {
      s = (s * 1664525 + 1013904223) >>> 0;
      return s / 2 ** 32;
    };
  }
  const alphabet = [...SmallFont.glyphs.map(([cp]) => cp), 0xc1, 0xc9, 0xd1, 0xdc, 0x20ac, 0x1f600, 0x20, 0x20, 0x20];

  test('500 random texts', () => {
    const rand = rng(12345);
    for (let k = 0; k < 500; k++) {
      const len = 1 + Math.floor(rand() * 45);
      const input = String.fromCodePoint(...Array.from({ length: len }, () => alphabet[Math.floor(rand() * alphabet.length)]));
      const buf = drawLabel(input);
      const { big, spacing, lines } = labelLayout(input);
      const font = big ? BigFont : SmallFont;
      const inBox = new Uint8Array(72 * 40);
      for (const { cps: line, y } of lines) {
        let x = 36 - Math.trunc(textWidth(line, big, spacing) / 2);
        line.forEach((cp, i) => {
          const w = font.glyphs[glyphIndex(cp)][1];
          for (let dx = 0; dx < w; dx++) for (let dy = 0; dy < font.height; dy++) {
            const px = x + dx;
            const py = y + dy;
            if (px >= 0 && px < 72 && py >= 0 && py < 40) inBox[py * 72 + px] = 1;
          }
          x += w + (i < line.length - 1 ? spacing : 0);
        });
      }
      for (let y = 0; y < 40; y++) {
        for (let x = 0; x < 72; x++) {
          if (lit(buf, x, y) && !inBox[y * 72 + x]) assert.fail(`${JSON.stringify(input)}: pixel (${x}, ${y}) outside every glyph box`);
        }
      }
    }
  });
});

describe('hyphenation points', () => {
  const cases = [
    // word, the positions where a hyphen may go
    ['ACEPTAR', [4]],
    ['PANTALLA', [3, 5]],
    ['ventana', [3, 5]],
    ['calle', [2]],
    ['perro', [2]],
    ['mucho', [2]],
    ['hablar', [2]],
    ['ocupar', [3]],
    ['BOOKMRK', []],
    ['casa', [2]],
    ['mañana', [2, 4]],
    ['ab', []],
  ];
  for (const [word, points] of cases) {
    test(word, () => {
      const c = cps(word);
      const found = [];
      for (let n = 0; n <= c.length; n++) if (hyphenPointBefore(c, n)) found.push(n);
      assert.deepEqual(found, points);
    });
  }

  test('no point next to a non-letter', () => {
    assert.equal(hyphenPointBefore(cps('ab-casa'), 3), false);
    assert.equal(hyphenPointBefore(cps('a casa'), 2), false);
  });
});

describe('text decoding and glyph choice', () => {
  const q = glyphIndex(0x3f);
  test('one glyph index serves both fonts; big glyphs are twice as wide', () => {
    assert.equal(SmallFont.glyphs.length, 106);
    assert.equal(BigFont.glyphs.length, 106);
    SmallFont.glyphs.forEach(([cp, w], i) => {
      assert.equal(BigFont.glyphs[i][0], cp);
      assert.equal(BigFont.glyphs[i][1], 2 * w);
    });
  });

  test('fallbacks', () => {
    assert.equal(glyphIndex(0xc9), glyphIndex(0x45)); // É → E
    assert.notEqual(glyphIndex(0xe9), glyphIndex(0x65)); // é has its own glyph
    assert.equal(glyphIndex(0xd1), glyphIndex(0x4e)); // Ñ → N
    assert.notEqual(glyphIndex(0xf1), q);
    assert.equal(glyphIndex(0xfffd), q);
  });

  test('an emoji is four "?", a zero byte ends the text', () => {
    assert.deepEqual(codePointsOf('😀').map(glyphIndex), [q, q, q, q]);
    assert.deepEqual(codePointsOf('AB\0CD'), [0x41, 0x42]);
    assert.deepEqual(drawLabel('AB\0CD'), drawLabel('AB'));
    assert.deepEqual(codePointsOf(null), []);
    assert.deepEqual(codePointsOf(42), [0x34, 0x32]);
  });

  test('stray bytes stand for themselves', () => {
    assert.deepEqual(decodeKeyText(new Uint8Array([0xc3, 0x41])), [0xc3, 0x41]);
    assert.deepEqual(decodeKeyText(new Uint8Array([0xe2, 0x82])), [0xe2, 0x82]);
    assert.deepEqual(decodeKeyText(new Uint8Array([0x80, 0xe2, 0x82, 0xac])), [0x80, 0x20ac]);
  });
});

describe('key screens', () => {
  test('COPY: big icon alone, or the small icon at (24, 2) with "Copiar" at y 28', () => {
    assert.deepEqual(drawKeyLabel('', 'COPY'), drawBigIcon(0));
    assert.deepEqual(drawKeyLabel('', 'COPY', { big: true }), drawBigIcon(0));
    const small = drawKeyLabel('', 'COPY', false);
    const expected = drawSprite(0, 24, 2);
    drawText(cps('Copiar'), 36, 28, false, 1, expected);
    assert.deepEqual(small, expected);
    assert.deepEqual(drawIconWithCaption(0, 'Copiar'), expected);
  });

  test('the big icon sits at (18, 3)', () => {
    const buf = drawBigIcon(5);
    for (let x = 0; x < 72; x++) for (let y = 0; y < 40; y++) {
      const inside = x >= 18 && x < 54 && y >= 3 && y < 36;
      const src = inside ? (BigIcons[5 * 180 + (x - 18) * 5 + ((y - 3) >> 3)] >> ((y - 3) & 7)) & 1 : 0;
      assert.equal(lit(buf, x, y), src);
    }
  });

  test('a label without a catalog row is drawn as text, cut to 16 bytes', () => {
    assert.deepEqual(drawKeyLabel('', 'Hola'), drawLabel('Hola'));
    assert.deepEqual(drawKeyLabel('', 'ABCDEFGHIJKLMNOPQRS'), drawLabel('ABCDEFGHIJKLMNOP'));
    // a two-byte character cut in two becomes one "?"
    assert.deepEqual(drawKeyLabel('', 'ABCDEFGHIJKLMNOñ'), drawLabel('ABCDEFGHIJKLMNO?'));
    // "Ñ" and "Á" draw as N and A
    assert.deepEqual(drawKeyLabel('', 'ÑÁ'), drawLabel('NA'));
  });

  test('an empty label is a blank screen', () => {
    assert.ok(isBlank(drawKeyLabel('', '')));
    assert.ok(isBlank(drawKeyLabel('PREM', undefined)));
    assert.ok(isBlank(drawLabel('')));
  });

  test('the top-level drawings clear the buffer they are given', () => {
    const buf = new Uint8Array(SCREEN_BYTES).fill(0xff);
    assert.equal(drawLabel('A', buf), buf);
    assert.deepEqual(buf, drawLabel('A'));
    buf.fill(0xff);
    assert.deepEqual(drawKeyLabel('', 'COPY', true, buf), drawBigIcon(0));
  });

  test('profile screens', () => {
    assert.deepEqual(drawProfileScreen('OFIM'), drawIconWithCaption(70, 'Oficina'));
    assert.deepEqual(drawProfileScreen('ofim'), drawIconWithCaption(70, 'Oficina'));
    assert.deepEqual(drawProfileScreen('Mi perfil largo'), drawLabel('Mi perfi'));
  });

  test('in the profile PREM the label CUT is the razor', () => {
    assert.deepEqual(drawKeyLabel('PREM', 'CUT', false), drawIconWithCaption(iconNumber('razor'), 'Cuchilla'));
    assert.deepEqual(drawKeyLabel('OTRO', 'CUT', false), drawIconWithCaption(iconNumber('cut'), 'Cortar'));
  });

  test('the game screens draw as big icons through an empty profile name', () => {
    assert.deepEqual(drawKeyLabel('', '#TOPOS'), drawBigIcon(iconNumber('mole')));
  });
});

describe('icons and sprites', () => {
  test('names', () => {
    assert.equal(BuiltinIconNames.length, 314);
    assert.equal(iconNumber('copy'), 0);
    assert.equal(iconNumber('cards'), 313);
    assert.equal(iconNumber('nope'), -1);
    assert.equal(new Set(BuiltinIconNames).size, 314);
  });

  test('sprite table: 314 icons of 24×22, two switches of 34×18, two dots of 7×7, laid end to end', () => {
    assert.equal(SmallIcons.sprites.length, 318);
    assert.equal(SmallIcons.columns.length, 7618);
    let offset = 0;
    SmallIcons.sprites.forEach(([w, h, o], n) => {
      const size = n < 314 ? [24, 22] : n < 316 ? [34, 18] : [7, 7];
      assert.deepEqual([w, h], size, `sprite ${n}`);
      assert.equal(o, offset);
      for (let i = 0; i < w; i++) assert.equal(SmallIcons.columns[o + i] >>> h, 0, `sprite ${n} has bits below its height`);
      offset += w;
    });
    assert.deepEqual([...SmallIcons.columns.subarray(SmallIcons.sprites[316][2], SmallIcons.sprites[316][2] + 7)], DOT_ON_COLS);
    assert.deepEqual([...SmallIcons.columns.subarray(SmallIcons.sprites[317][2], SmallIcons.sprites[317][2] + 7)], DOT_OFF_COLS);
  });

  test('every icon has pixels at both sizes and the big ones stay in their 33 rows', () => {
    assert.equal(BigIcons.length, 56520);
    for (let n = 0; n < 314; n++) {
      const [, , o] = SmallIcons.sprites[n];
      assert.ok(SmallIcons.columns.subarray(o, o + 24).some((c) => c), `small icon ${n}`);
      const big = BigIcons.subarray(n * 180, n * 180 + 180);
      assert.ok(big.some((b) => b), `big icon ${n}`);
      for (let i = 0; i < 36; i++) assert.equal(big[i * 5 + 4] >> 1, 0, `big icon ${n} column ${i} below row 32`);
    }
  });

  test('numbers outside the sets draw nothing', () => {
    assert.ok(isBlank(drawSprite(318, 0, 0)));
    assert.ok(isBlank(drawSprite(-1, 0, 0)));
    assert.ok(isBlank(drawBigIcon(314)));
    assert.ok(isBlank(drawBigIcon(-1)));
    assert.ok(!isBlank(drawSprite(314, 0, 0)));
  });
});

describe('fonts', () => {
  for (const [name, font, count, height] of [['small', SmallFont, 411, 9], ['big', BigFont, 822, 18]]) {
    test(`${name}: contiguous columns within ${height} rows`, () => {
      assert.equal(font.columns.length, count);
      let offset = 0;
      for (const [cp, w, o] of font.glyphs) {
        assert.equal(o, offset, `U+${cp.toString(16)}`);
        for (let i = 0; i < w; i++) assert.equal(font.columns[o + i] >>> height, 0);
        offset += w;
      }
    });
  }

  test('the space is empty and the capital A is the keyboard\'s', () => {
    const cols = (font, ch) => {
      const [, w, o] = font.glyphs[glyphIndex(ch.codePointAt(0))];
      return [...font.columns.subarray(o, o + w)];
    };
    assert.deepEqual(cols(SmallFont, ' '), [0, 0, 0]);
    assert.deepEqual(cols(BigFont, ' '), [0, 0, 0, 0, 0, 0]);
    assert.deepEqual(cols(SmallFont, 'A'), SMALL_A);
    assert.deepEqual(cols(BigFont, 'A'), BIG_A);
  });

  test('every glyph but the space has ink', () => {
    for (const font of [SmallFont, BigFont]) {
      for (const [cp, w, o] of font.glyphs) if (cp !== 0x20) assert.ok(font.columns.subarray(o, o + w).some((c) => c), `U+${cp.toString(16)}`);
    }
  });
});
