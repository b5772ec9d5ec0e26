// The video track of an MP4 file, read for a decoder: the codec, its setup data, the picture size and every
// coded frame in decode order (where it lies in the file, its presentation time in microseconds, whether a decoder can
// start there). Only H.264 is read: what the file holds otherwise, a file cut short or boxes that contradict
// each other answer null.

// The boxes of `view` between `from` and `to`: { type, body, end }.
function childBoxes(view, from, to) {
  const list = [];
  for (let at = from; at + 8 <= to;) {
    let size = view.getUint32(at);
    let body = at + 8;
    if (size === 1) {
      if (at + 16 > to) return null;
      size = view.getUint32(at + 8) * 2 ** 32 + view.getUint32(at + 12);
      body = at + 16;
    } else if (size === 0) {
      size = to - at;
    }
    if (size < body - at || at + size > to) return null;
    const type = String.fromCharCode(view.getUint8(at + 4), view.getUint8(at + 5), view.getUint8(at + 6), view.getUint8(at + 7));
    list.push({ type, body, end: at + size });
    at += size;
  }
  return list;
}

function find(view, parent, type) {
  const children = childBoxes(view, parent.body, parent.end);
  return children?.find((b) => b.type === type) ?? null;
}

function path(view, parent, types) {
  let box = parent;
  for (const t of types) {
    box = box && find(view, box, t);
  }
  return box;
}

// The entries of a full box that starts with an entry count: read(at, i) for each, `size` bytes apart.
function entries(view, box, size, read, skip = 0) {
  if (!box) return null;
  const count = view.getUint32(box.body + 4 + skip);
  const first = box.body + 8 + skip;
  if (first + count * size > box.end) return null;
  const out = new Array(count);
  for (let i = 0; i < count; i++) out[i] = read(first + i * size, i);
  return out;
}

const hex2 = (n) => n.toString(16).padStart(2, '0');

// The first video track of `bytes` (a Uint8Array), or null.
export function readVideoTrack(bytes) {
  if (!(bytes instanceof Uint8Array) || bytes.length < 16) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const top = childBoxes(view, 0, bytes.length);
  const moov = top?.find((b) => b.type === 'moov');
  if (!moov) return null;
  const traks = childBoxes(view, moov.body, moov.end)?.filter((b) => b.type === 'trak') ?? [];
  for (const trak of traks) {
    const hdlr = path(view, trak, ['mdia', 'hdlr']);
    if (!hdlr || hdlr.body + 12 > hdlr.end) continue;
    if (view.getUint32(hdlr.body + 8) !== 0x76696465) continue; // 'vide'
    return readTrack(view, trak, bytes.length);
  }
  return null;
}

function readTrack(view, trak, fileLength) {
  const mdhd = path(view, trak, ['mdia', 'mdhd']);
  const stbl = path(view, trak, ['mdia', 'minf', 'stbl']);
  if (!mdhd || !stbl) return null;
  const version = view.getUint8(mdhd.body);
  const timescale = view.getUint32(mdhd.body + (version === 1 ? 20 : 12));
  if (!timescale) return null;

  const stsd = find(view, stbl, 'stsd');
  if (!stsd || view.getUint32(stsd.body + 4) < 1) return null;
  const sampleEntries = childBoxes(view, stsd.body + 8, stsd.end);
  const entry = sampleEntries?.[0];
  if (!entry || (entry.type !== 'avc1' && entry.type !== 'avc3') || entry.body + 78 > entry.end) return null;
  const width = view.getUint16(entry.body + 24);
  const height = view.getUint16(entry.body + 26);
  const avcC = childBoxes(view, entry.body + 78, entry.end)?.find((b) => b.type === 'avcC');
  if (!avcC || avcC.end - avcC.body < 7) return null;
  const description = new Uint8Array(view.buffer.slice(view.byteOffset + avcC.body, view.byteOffset + avcC.end));
  const codec = `${entry.type}.${hex2(description[1])}${hex2(description[2])}${hex2(description[3])}`;

  const stts = entries(view, find(view, stbl, 'stts'), 8, (at) => [view.getUint32(at), view.getUint32(at + 4)]);
  const ctts = find(view, stbl, 'ctts');
  const cttsVersion = ctts ? view.getUint8(ctts.body) : 0;
  const offsets = ctts ? entries(view, ctts, 8, (at) => [view.getUint32(at), cttsVersion ? view.getInt32(at + 4) : view.getUint32(at + 4)]) : [];
  const stsc = entries(view, find(view, stbl, 'stsc'), 12, (at) => [view.getUint32(at), view.getUint32(at + 4)]);
  const stsz = find(view, stbl, 'stsz');
  const co64 = find(view, stbl, 'co64');
  const chunks = co64
    ? entries(view, co64, 8, (at) => view.getUint32(at) * 2 ** 32 + view.getUint32(at + 4))
    : entries(view, find(view, stbl, 'stco'), 4, (at) => view.getUint32(at));
  const syncBox = find(view, stbl, 'stss');
  const sync = syncBox ? new Set(entries(view, syncBox, 4, (at) => view.getUint32(at))) : null;
  if (!stts || !offsets || !stsc || !stsz || !chunks || (syncBox && !sync)) return null;

  // The counts are checked against the file before any per-frame work, which then stays within the file's
  // size whatever the boxes declare: every frame takes at least one byte of the file, and a run of chunks
  // names chunks of the chunk list and the frames the size table lists, no more.
  const fixed = view.getUint32(stsz.body + 4);
  const count = view.getUint32(stsz.body + 8);
  if (!count || count > fileLength) return null;
  if (fixed ? fixed * count > fileLength : stsz.body + 12 + count * 4 > stsz.end) return null;
  const sizeOf = (i) => fixed || view.getUint32(stsz.body + 12 + i * 4);
  // The runs of chunks: [first chunk, last chunk, frames per chunk], chunks counted from 1.
  const runs = [];
  let listed = 0;
  for (let run = 0; run < stsc.length; run++) {
    const [firstChunk, perChunk] = stsc[run];
    const lastChunk = run + 1 < stsc.length ? stsc[run + 1][0] - 1 : chunks.length;
    if (firstChunk < 1 || lastChunk < firstChunk || lastChunk > chunks.length || !perChunk) return null;
    listed += (lastChunk - firstChunk + 1) * perChunk;
    if (listed > count) return null;
    runs.push([firstChunk, lastChunk, perChunk]);
  }
  if (listed !== count) return null;

  // Decode times, then presentation offsets, per frame.
  const dts = [];
  let t = 0;
  for (const [n, delta] of stts) {
    for (let i = 0; i < n && dts.length < count; i++, t += delta) dts.push(t);
  }
  const end = t;
  if (dts.length !== count) return null;
  const shift = [];
  for (const [n, off] of offsets) for (let i = 0; i < n && shift.length < count; i++) shift.push(off);

  // Where each frame lies: chunk by chunk, as many frames as the chunk's run says.
  const samples = [];
  for (const [firstChunk, lastChunk, perChunk] of runs) {
    for (let c = firstChunk; c <= lastChunk; c++) {
      let at = chunks[c - 1];
      for (let k = 0; k < perChunk; k++) {
        const i = samples.length;
        const size = sizeOf(i);
        if (!size || at + size > fileLength) return null;
        samples.push({
          offset: at,
          size,
          cts: Math.round(((dts[i] + (shift[i] ?? 0)) * 1e6) / timescale),
          key: sync ? sync.has(i + 1) : true,
        });
        at += size;
      }
    }
  }
  if (!samples[0].key) return null;
  return { codec, description, width, height, duration: Math.round((end * 1e6) / timescale), samples };
}
