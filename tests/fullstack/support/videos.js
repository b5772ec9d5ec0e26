// Real MP4 files for the tip videos, made by the installed GStreamer encoder (videotestsrc, MPEG-4 part 2 from
// gstreamer1.0-libav, the MP4 muxer).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** An MP4 of `frames` frames of the test pattern `pattern` (0 bars, 1 snow, …) at width × height. */
export function makeMp4({ pattern = 0, frames = 30, width = 320, height = 180 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'teko-video-'));
  const file = join(dir, 'v.mp4');
  try {
    execFileSync('gst-launch-1.0', ['-q', 'videotestsrc', `num-buffers=${frames}`, `pattern=${pattern}`, '!',
      `video/x-raw,width=${width},height=${height},framerate=15/1`, '!', 'avenc_mpeg4', '!', 'mp4mux', '!',
      'filesink', `location=${file}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
