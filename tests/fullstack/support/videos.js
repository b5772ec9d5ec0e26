// Real H.264 MP4 files for the tip videos, written here: every frame an IDR picture of PCM macroblocks (the raw
// samples, no prediction or transform), so any H.264 decoder plays them without an encoder on the machine. The
// picture is a flat colour chosen by `pattern` with a bright bar that moves one step a frame, so a player that
// plays shows a changing picture.

class Bits {
  constructor() {
    this.bytes = [];
    this.cur = 0;
    this.n = 0;
  }

  u(bits, value) {
    for (let i = bits - 1; i >= 0; i--) {
      this.cur = (this.cur << 1) | ((value >>> i) & 1);
      if (++this.n === 8) {
        this.bytes.push(this.cur);
        this.cur = 0;
        this.n = 0;
      }
    }
  }

  ue(value) {
    const code = value + 1;
    const len = 32 - Math.clz32(code);
    this.u(len - 1, 0);
    this.u(len, code);
  }

  se(value) {
    this.ue(value <= 0 ? -2 * value : 2 * value - 1);
  }

  align() {
    while (this.n) this.u(1, 0);
  }

  // rbsp trailing bits: a one, then zeros to the byte.
  trail() {
    this.u(1, 1);
    this.align();
    return this.bytes;
  }
}

// A NAL unit from its header byte and payload, with emulation prevention bytes.
function nal(header, rbsp) {
  const out = [header];
  let zeros = 0;
  for (const b of rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push(3);
      zeros = 0;
    }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return Buffer.from(out);
}

function sps(mbw, mbh) {
  const b = new Bits();
  b.u(8, 66); // baseline
  b.u(8, 0xc0);
  b.u(8, 30);
  b.ue(0); // seq_parameter_set_id
  b.ue(0); // log2_max_frame_num_minus4
  b.ue(2); // pic_order_cnt_type
  b.ue(1); // max_num_ref_frames
  b.u(1, 0);
  b.ue(mbw - 1);
  b.ue(mbh - 1);
  b.u(1, 1); // frame_mbs_only
  b.u(1, 1); // direct_8x8_inference
  b.u(1, 0); // no cropping
  b.u(1, 0); // no VUI
  return nal(0x67, b.trail());
}

function pps() {
  const b = new Bits();
  b.ue(0);
  b.ue(0);
  b.u(1, 0); // CAVLC
  b.u(1, 0);
  b.ue(0); // one slice group
  b.ue(0);
  b.ue(0);
  b.u(1, 0);
  b.u(2, 0);
  b.se(0);
  b.se(0);
  b.se(0);
  b.u(1, 1); // deblocking control present
  b.u(1, 0);
  b.u(1, 0);
  return nal(0x68, b.trail());
}

// One IDR picture: `luma(x, y)` and the flat chroma (cb, cr), in PCM macroblocks.
function idr(mbw, mbh, index, luma, cb, cr) {
  const b = new Bits();
  b.ue(0); // first_mb_in_slice
  b.ue(7); // I slice, all of the picture
  b.ue(0);
  b.u(4, 0); // frame_num
  b.ue(index % 2); // idr_pic_id, different from the picture before
  b.u(1, 0);
  b.u(1, 0);
  b.se(0); // slice_qp_delta
  b.ue(1); // no deblocking
  for (let my = 0; my < mbh; my++) {
    for (let mx = 0; mx < mbw; mx++) {
      b.ue(25); // I_PCM
      b.align();
      for (let y = 0; y < 16; y++) for (let x = 0; x < 16; x++) b.u(8, luma(mx * 16 + x, my * 16 + y));
      for (let i = 0; i < 64; i++) b.u(8, cb);
      for (let i = 0; i < 64; i++) b.u(8, cr);
    }
  }
  return nal(0x65, b.trail());
}

const u32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(v >>> 0);
  return b;
};
const u16 = (v) => {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(v);
  return b;
};
const box = (type, ...parts) => {
  const body = Buffer.concat(parts);
  return Buffer.concat([u32(body.length + 8), Buffer.from(type, 'latin1'), body]);
};
const full = (type, version, flags, ...parts) => box(type, u32((version << 24) | flags), ...parts);
const MATRIX = Buffer.concat([u32(0x10000), u32(0), u32(0), u32(0), u32(0x10000), u32(0), u32(0), u32(0), u32(0x40000000)]);

/**
 * An MP4 (H.264) of `frames` frames of the picture `pattern` at width × height (rounded up to multiples of 16), 15
 * a second. `garbled`: every coded frame's bytes scrambled, its boxes whole (a file no decoder gets a picture from).
 */
export function makeMp4({ pattern = 0, frames = 30, width = 160, height = 96, garbled = false } = {}) {
  const mbw = Math.ceil(width / 16);
  const mbh = Math.ceil(height / 16);
  const base = 40 + ((pattern * 53) % 160);
  const cb = 64 + ((pattern * 37) % 128);
  const cr = 64 + ((pattern * 71) % 128);
  const spsNal = sps(mbw, mbh);
  const ppsNal = pps();
  const samples = [];
  for (let f = 0; f < frames; f++) {
    const bar = Math.floor((f * mbw * 16) / frames);
    const pic = idr(mbw, mbh, f, (x) => (x >= bar && x < bar + 16 ? 235 : base), cb, cr);
    if (garbled) for (let i = 0; i < pic.length; i++) pic[i] ^= 0x5a;
    samples.push(Buffer.concat([u32(pic.length), pic]));
  }
  const scale = 15000;
  const delta = scale / 15;
  const duration = frames * delta;
  const movieDuration = Math.round((frames * 1000) / 15);
  const avcC = box('avcC', Buffer.from([1, 66, 0xc0, 30, 0xff, 0xe1]), u16(spsNal.length), spsNal, Buffer.from([1]), u16(ppsNal.length), ppsNal);
  const avc1 = box('avc1', Buffer.alloc(6), u16(1), Buffer.alloc(16), u16(mbw * 16), u16(mbh * 16), u32(0x480000), u32(0x480000),
    u32(0), u16(1), Buffer.alloc(32), u16(0x18), u16(0xffff), avcC);
  const ftyp = box('ftyp', Buffer.from('isom', 'latin1'), u32(512), Buffer.from('isomiso2avc1mp41', 'latin1'));
  const moovFor = (mdatData) => box('moov',
    full('mvhd', 0, 0, u32(0), u32(0), u32(1000), u32(movieDuration), u32(0x10000), u16(0x100), Buffer.alloc(10), MATRIX, Buffer.alloc(24), u32(2)),
    box('trak',
      full('tkhd', 0, 3, u32(0), u32(0), u32(1), u32(0), u32(movieDuration), Buffer.alloc(8), u16(0), u16(0), u16(0), u16(0), MATRIX,
        u32((mbw * 16) << 16), u32((mbh * 16) << 16)),
      box('mdia',
        full('mdhd', 0, 0, u32(0), u32(0), u32(scale), u32(duration), u16(0x55c4), u16(0)),
        full('hdlr', 0, 0, u32(0), Buffer.from('vide', 'latin1'), Buffer.alloc(12), Buffer.from('VideoHandler\0', 'latin1')),
        box('minf',
          full('vmhd', 0, 1, Buffer.alloc(8)),
          box('dinf', full('dref', 0, 0, u32(1), full('url ', 0, 1))),
          box('stbl',
            full('stsd', 0, 0, u32(1), avc1),
            full('stts', 0, 0, u32(1), u32(frames), u32(delta)),
            full('stsc', 0, 0, u32(1), u32(1), u32(frames), u32(1)),
            full('stsz', 0, 0, u32(0), u32(frames), ...samples.map((s) => u32(s.length))),
            full('stco', 0, 0, u32(1), u32(mdatData)))))));
  // The movie box comes first, as a file made for playing while it downloads has it.
  const moovLength = moovFor(0).length;
  const mdat = box('mdat', ...samples);
  return Buffer.concat([ftyp, moovFor(ftyp.length + moovLength + 8), mdat]);
}
