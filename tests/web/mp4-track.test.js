// Reading the video track of an MP4 for the decoder: the H.264 setup, the picture size and where every frame lies,
// and null for what cannot be played as it stands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeMp4 } from '../fullstack/support/videos.js';

const { readVideoTrack } = await import('../../web/src/mp4-track.js');

const good = makeMp4({ pattern: 2, frames: 6, width: 64, height: 32 });
// A copy of `good` with the type of its first `type` box (after the file type box) written as `as`.
const retyped = (type, as) => {
  const b = Buffer.from(good);
  b.write(as, b.indexOf(type, b.readUInt32BE(0), 'latin1'), 'latin1');
  return b;
};
// A copy of `good` with the 32-bit value `at` bytes into the first `type` box's content set to `value`, for each
// [type, at, value] given.
const patched = (...changes) => {
  const b = Buffer.from(good);
  for (const [type, at, value] of changes) b.writeUInt32BE(value, b.indexOf(type, 0, 'latin1') + 4 + at);
  return b;
};

test('a good file: the codec from its setup data, the picture, every frame inside the file at its time', () => {
  const track = readVideoTrack(new Uint8Array(good));
  assert.equal(track.codec, 'avc1.42c01e');
  assert.deepEqual([track.width, track.height, track.duration], [64, 32, 400000]);
  assert.equal(track.description[0], 1, 'the avcC record, without its box header');
  assert.deepEqual(track.samples.map((s) => s.cts), [0, 66667, 133333, 200000, 266667, 333333]);
  for (const s of track.samples) {
    assert.equal(good.readUInt32BE(s.offset), s.size - 4, 'a frame starts with its one NAL unit length');
    assert.equal(good[s.offset + 4] & 0x1f, 5, 'an IDR picture');
    assert.ok(s.key);
  }
});

test('what cannot be played as it stands answers null', () => {
  const cases = [
    ['cut short', good.subarray(0, Math.floor(good.length * 0.6))],
    ['another codec', retyped('avc1', 'mp4v')],
    ['no movie box', retyped('moov', 'free')],
    ['no setup data', retyped('avcC', 'xxxx')],
    ['an audio track only', retyped('vide', 'soun')],
    ['more frames than times', patched(['stsz', 8, 7])],
    ['a frame beyond the file', patched(['stco', 8, good.length - 10])],
    ['a box longer than its parent', patched(['stbl', 0, 0x7fffffff])],
    ['empty', Buffer.alloc(0)],
    ['not an MP4', Buffer.from('hola, esto no es un vídeo')],
  ];
  for (const [what, bytes] of cases) assert.equal(readVideoTrack(new Uint8Array(bytes)), null, what);
});

// Reads `bytes` while counting the entries pushed onto arrays, and stops a reader that goes past `cap` of them.
function readCounted(bytes, cap) {
  const push = Array.prototype.push;
  let pushed = 0;
  Array.prototype.push = function (...items) {
    pushed += items.length;
    if (pushed > cap) throw new Error(`more than ${cap} entries for a file of ${bytes.length} bytes`);
    return push.apply(this, items);
  };
  try {
    return readVideoTrack(new Uint8Array(bytes));
  } finally {
    Array.prototype.push = push;
  }
}

test('frame counts the file cannot hold are refused before any per-frame work', () => {
  // A box takes at least 8 bytes: listing boxes stays below this, filling tables for a declared count does not.
  const cap = Math.floor(good.length / 8);
  assert.equal(readCounted(good, cap).samples.length, 6, 'a good file reads within the bound');
  // The sample size box holds a fixed size at 4 and the count at 8; the time table's first run count is at 8; the
  // chunk run table's first run starts at 8 with its frames per chunk at 12.
  const cases = [
    ['more frames than the file has bytes', patched(['stsz', 4, 1], ['stsz', 8, 20_000_000], ['stts', 8, 20_000_000])],
    ['a fixed size times the count past the file',
      patched(['stsz', 4, 4], ['stsz', 8, Math.floor(good.length / 2)], ['stts', 8, Math.floor(good.length / 2)])],
    ['a chunk run asking for more frames than listed', patched(['stsc', 12, 20_000_000])],
    ['a chunk run asking for more chunks than listed', patched(['stsc', 8, 2])],
  ];
  for (const [what, bytes] of cases) assert.equal(readCounted(bytes, cap), null, what);
});
