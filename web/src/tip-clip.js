// A short video played on a canvas, looping, through the page's video decoder: the coded frames of its track
// (see mp4-track.js) go to the decoder a few ahead, each decoded frame is drawn when its time comes and let go
// at once. The canvas keeps the last frame drawn when the clip stops, so it is also the clip's still. No media
// player or pipeline of the web engine is involved: the page's thread only hands frames over and draws them.

// Frames asked of the decoder ahead of the one on screen.
const AHEAD = 4;
// A clip further behind its clock than this starts its clock again from the frame it has (the page was hidden,
// the decoder was slow) rather than rushing through the frames it missed.
const LATE_US = 250000;
// The most frames an H.264 decoder holds back before it gives the first picture.
const HELD = 16;
// The widest canvas kept for a clip.
const MAX_WIDTH = 640;

const configOf = (track) => ({
  codec: track.codec,
  description: track.description,
  codedWidth: track.width,
  codedHeight: track.height,
  optimizeForLatency: true,
});

// Whether the page's decoder plays `track`.
export async function clipSupported(win, track) {
  const Decoder = win?.VideoDecoder;
  if (!Decoder || !track) return false;
  try {
    return (await Decoder.isConfigSupported(configOf(track))).supported === true;
  } catch {
    return false;
  }
}

// The canvas size for a track: its picture, no wider than MAX_WIDTH.
export function canvasSize(track) {
  const scale = Math.min(1, MAX_WIDTH / Math.max(1, track.width));
  return { width: Math.max(1, Math.round(track.width * scale)), height: Math.max(1, Math.round(track.height * scale)) };
}

/**
 * win: the page's window (VideoDecoder, EncodedVideoChunk, requestAnimationFrame); track and bytes: the file's
 * video track and its bytes; canvas: where frames are drawn; onFrame(): a frame was drawn; onError(): the
 * decoder refused the video. Answers { play, stop, firstFrame }.
 */
export function createClip({ win, track, bytes, canvas, onFrame, onError, stepMs = 10000 }) {
  const period = Math.max(track.duration, ...track.samples.map((s) => s.cts + 1));
  let decoder = null;
  let frames = [];
  let next = 0;
  let loops = 0;
  let clock = null;
  let raf = 0;
  let playing = false;
  let failed = false;
  let outputs = 0;
  // The first frame being drawn alone: { decoder, stopped }, until it is drawn or given up.
  let still = null;

  function chunk(i, round) {
    const s = track.samples[i];
    return new win.EncodedVideoChunk({
      type: s.key ? 'key' : 'delta',
      timestamp: s.cts + round * period,
      data: bytes.subarray(s.offset, s.offset + s.size),
    });
  }

  function draw(frame) {
    const g = canvas.getContext('2d');
    if (!g) return;
    g.drawImage(frame, 0, 0, canvas.width, canvas.height);
    onFrame?.();
  }

  function fail() {
    if (failed) return;
    failed = true;
    stop();
    onError?.();
  }

  // A decoder whose frames go to `output`; a refusal fails the clip.
  function open(output) {
    const d = new win.VideoDecoder({ output, error: () => fail() });
    d.configure(configOf(track));
    return d;
  }

  function feed() {
    while (playing && decoder?.state === 'configured' && decoder.decodeQueueSize + frames.length < AHEAD) {
      // The whole video given, and more than a decoder may hold back, without one picture back: the decoder gets
      // nothing out of this video.
      if (!outputs && loops * track.samples.length + next > track.samples.length + HELD) {
        fail();
        return;
      }
      decoder.decode(chunk(next, loops));
      next += 1;
      if (next === track.samples.length) {
        next = 0;
        loops += 1;
      }
    }
  }

  function tick(now) {
    raf = 0;
    if (!playing) return;
    const head = frames[0];
    if (head && (clock === null || (now - clock) * 1000 - head.timestamp > LATE_US)) clock = now - head.timestamp / 1000;
    if (clock !== null) {
      const due = (now - clock) * 1000;
      let show = null;
      while (frames.length && frames[0].timestamp <= due) {
        show?.close();
        show = frames.shift();
      }
      if (show) {
        draw(show);
        show.close();
      }
    }
    feed();
    raf = win.requestAnimationFrame(tick);
  }

  // Plays from the start, looping, until stop().
  function play() {
    if (playing || failed) return;
    playing = true;
    next = 0;
    loops = 0;
    clock = null;
    outputs = 0;
    try {
      decoder = open((frame) => {
        outputs += 1;
        if (playing) frames.push(frame);
        else frame.close();
      });
    } catch {
      fail();
      return;
    }
    feed();
    raf = win.requestAnimationFrame(tick);
  }

  function closeDecoder(d) {
    try {
      if (d && d.state !== 'closed') d.close();
    } catch {
      // already closed by a failure
    }
  }

  // Stops at the frame on screen and lets the decoder and its frames go; a first frame being drawn is given up
  // (not counted as a refusal).
  function stop() {
    playing = false;
    if (raf) win.cancelAnimationFrame(raf);
    raf = 0;
    const d = decoder;
    decoder = null;
    closeDecoder(d);
    for (const f of frames) f.close();
    frames = [];
    if (still) {
      still.stopped = true;
      closeDecoder(still.decoder);
    }
  }

  // Draws the first frame alone (the clip's still) and lets the decoder go; answers whether it was drawn. A
  // decoder that does not answer within stepMs counts as a refusal; stop() meanwhile gives the frame up.
  async function firstFrame() {
    if (failed) return false;
    let drawn = false;
    let d = null;
    let timer = null;
    const run = { decoder: null, stopped: false };
    still = run;
    try {
      d = open((frame) => {
        if (!drawn && !run.stopped) {
          draw(frame);
          drawn = true;
        }
        frame.close();
      });
      run.decoder = d;
      d.decode(chunk(0, 0));
      await Promise.race([
        d.flush(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('sin respuesta')), stepMs);
        }),
      ]);
    } catch {
      // counted below
    } finally {
      clearTimeout(timer);
      if (still === run) still = null;
      closeDecoder(d);
    }
    if (!drawn && !run.stopped) fail();
    return drawn;
  }

  return { play, stop, firstFrame };
}
