// Real MP4 files for the tip videos, made by the installed GStreamer encoder (videotestsrc, MPEG-4 part 2 from
// gstreamer1.0-libav, the MP4 muxer).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const CONTAINERS = new Set(['moov', 'trak', 'mdia', 'minf', 'stbl', 'edts']);

// The boxes under `from`..`to` of `mp4` (a Buffer), depth first: { type, at (the box's start), body (its content's
// start) }.
function* boxes(mp4, from = 0, to = mp4.length) {
  for (let at = from; at + 8 <= to;) {
    const size = mp4.readUInt32BE(at);
    const type = mp4.toString('latin1', at + 4, at + 8);
    if (size < 8) return;
    yield { type, at, body: at + 8 };
    if (CONTAINERS.has(type)) yield* boxes(mp4, at + 8, at + size);
    at += size;
  }
}

// The encoder here hands its frames on without timestamps, so the muxer stacks them all at time 0 and the file
// lasts one frame. Each frame is given its 1/fps of the track's time, and the durations follow (all version-0
// boxes, as this muxer writes them).
function spreadFrames(mp4, frames, fps) {
  let movieScale = 0;
  let trackScale = 0;
  for (const b of boxes(mp4)) {
    if (b.type === 'mvhd') movieScale = mp4.readUInt32BE(b.body + 12);
    if (b.type === 'mdhd') trackScale = mp4.readUInt32BE(b.body + 12);
  }
  if (!movieScale || !trackScale) throw new Error('the MP4 has no movie or track header');
  const movieLength = Math.round((frames * movieScale) / fps);
  for (const b of boxes(mp4)) {
    if (b.type === 'mvhd') mp4.writeUInt32BE(movieLength, b.body + 16);
    if (b.type === 'tkhd') mp4.writeUInt32BE(movieLength, b.body + 20);
    if (b.type === 'mdhd') mp4.writeUInt32BE(Math.round((frames * trackScale) / fps), b.body + 16);
    if (b.type === 'elst') mp4.writeUInt32BE(movieLength, b.body + 8);
    if (b.type === 'stts') {
      const entries = mp4.readUInt32BE(b.body + 4);
      for (let i = 0; i < entries; i++) mp4.writeUInt32BE(Math.round(trackScale / fps), b.body + 8 + 8 * i + 4);
    }
  }
  return mp4;
}

/** An MP4 of `frames` frames of the test pattern `pattern` (0 bars, 1 snow, …) at width × height, 15 a second. */
export function makeMp4({ pattern = 0, frames = 30, width = 320, height = 180 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'teko-video-'));
  const file = join(dir, 'v.mp4');
  try {
    execFileSync('gst-launch-1.0', ['-q', 'videotestsrc', `num-buffers=${frames}`, `pattern=${pattern}`, '!',
      `video/x-raw,width=${width},height=${height},framerate=15/1`, '!', 'avenc_mpeg4', '!', 'mp4mux', '!',
      'filesink', `location=${file}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    return spreadFrames(readFileSync(file), frames, 15);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
