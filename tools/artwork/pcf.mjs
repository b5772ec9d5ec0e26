// Reads an X11 PCF bitmap font (optionally gzip-compressed) into glyph bitmaps by code point.
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';

const PCF_METRICS = 1 << 2;
const PCF_BITMAPS = 1 << 3;
const PCF_BDF_ENCODINGS = 1 << 5;
const PCF_COMPRESSED_METRICS = 0x100;

function reader(buf, pos) {
  const fmt = buf.readInt32LE(pos);
  const big = (fmt & 4) !== 0;
  const r = {
    fmt,
    pos: pos + 4,
    i32() { const v = big ? buf.readInt32BE(this.pos) : buf.readInt32LE(this.pos); this.pos += 4; return v; },
    i16() { const v = big ? buf.readInt16BE(this.pos) : buf.readInt16LE(this.pos); this.pos += 2; return v; },
    u16() { const v = big ? buf.readUInt16BE(this.pos) : buf.readUInt16LE(this.pos); this.pos += 2; return v; },
    u8() { return buf[this.pos++]; },
  };
  return r;
}

// Returns { glyphs: Map(codePoint -> {width, ascent, descent, lsb, rows: [[0|1...]...]}) }.
// rows[j][i] is the pixel at column lsb + i and row (ascent - 1 - j) above the baseline... counted from
// the glyph's top: row 0 is `ascent` rows above the baseline.
export function readPcf(path) {
  let buf = readFileSync(path);
  if (buf[0] === 0x1f && buf[1] === 0x8b) buf = gunzipSync(buf);
  if (buf.toString('latin1', 0, 4) !== '\x01fcp') throw new Error(`${path}: not a PCF font`);
  const count = buf.readInt32LE(4);
  const tables = new Map();
  for (let i = 0; i < count; i++) {
    const o = 8 + i * 16;
    tables.set(buf.readInt32LE(o), { format: buf.readInt32LE(o + 4), offset: buf.readInt32LE(o + 12) });
  }
  const need = (t) => {
    const e = tables.get(t);
    if (!e) throw new Error(`${path}: table ${t} missing`);
    return reader(buf, e.offset);
  };

  const m = need(PCF_METRICS);
  const metrics = [];
  if (m.fmt & PCF_COMPRESSED_METRICS) {
    const n = m.i16();
    for (let i = 0; i < n; i++) {
      const lsb = m.u8() - 0x80, rsb = m.u8() - 0x80, width = m.u8() - 0x80, ascent = m.u8() - 0x80, descent = m.u8() - 0x80;
      metrics.push({ lsb, rsb, width, ascent, descent });
    }
  } else {
    const n = m.i32();
    for (let i = 0; i < n; i++) {
      const lsb = m.i16(), rsb = m.i16(), width = m.i16(), ascent = m.i16(), descent = m.i16();
      m.i16();
      metrics.push({ lsb, rsb, width, ascent, descent });
    }
  }

  const b = need(PCF_BITMAPS);
  const nGlyphs = b.i32();
  const offsets = [];
  for (let i = 0; i < nGlyphs; i++) offsets.push(b.i32());
  for (let i = 0; i < 4; i++) b.i32();
  const dataStart = b.pos;
  const pad = 1 << (b.fmt & 3);
  const msbBit = (b.fmt & 8) !== 0;

  const e = need(PCF_BDF_ENCODINGS);
  const min2 = e.i16(), max2 = e.i16(), min1 = e.i16(), max1 = e.i16();
  e.i16();
  const span = max2 - min2 + 1;
  const indexOf = new Map();
  for (let b1 = min1; b1 <= max1; b1++) {
    for (let b2 = min2; b2 <= max2; b2++) {
      const idx = e.u16();
      if (idx !== 0xffff) indexOf.set((b1 << 8) | b2, idx);
    }
  }
  void span;

  const glyphs = new Map();
  for (const [cp, idx] of indexOf) {
    const mt = metrics[idx];
    const w = mt.rsb - mt.lsb;
    const h = mt.ascent + mt.descent;
    const rowBytes = Math.ceil(Math.ceil(w / 8) / pad) * pad;
    const rows = [];
    for (let j = 0; j < h; j++) {
      const row = [];
      for (let i = 0; i < w; i++) {
        const byte = buf[dataStart + offsets[idx] + j * rowBytes + (i >> 3)];
        const bit = msbBit ? (byte >> (7 - (i & 7))) & 1 : (byte >> (i & 7)) & 1;
        row.push(bit);
      }
      rows.push(row);
    }
    glyphs.set(cp, { width: mt.width, ascent: mt.ascent, descent: mt.descent, lsb: mt.lsb, rows });
  }
  return { glyphs };
}
