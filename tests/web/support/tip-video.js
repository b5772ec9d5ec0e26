// Stand-ins for the web engine's parts that the tips' videos use: the video decoder (with a canvas that writes
// down what is drawn on it) and the intersection observer, both driven by the test.
import assert from 'node:assert/strict';

// The page's video decoder, in place of the engine's: each chunk comes back as a frame a turn later, drawn frames
// are written down by the canvas they went to; a decoder given a picture `refuse` wide fails on its first chunk,
// one given a picture `silent` wide takes every chunk and gives nothing back, one given a picture `hang` wide
// never finishes a flush (closing it gives the flush up).
export function fakeDecoders(window, { refuse, silent, hang } = {}) {
  const doc = window.document;
  const frames = [];
  const chunks = [];
  const drawn = new Map();
  const by = new Map();
  let open = 0;
  let mostOpen = 0;
  class Frame {
    constructor(timestamp, from) {
      this.timestamp = timestamp;
      this.from = from;
      this.closed = false;
      frames.push(this);
    }

    close() { this.closed = true; }
  }
  class Decoder {
    static async isConfigSupported(config) { return { supported: /^avc[13]\./.test(config.codec), config }; }

    constructor({ output, error }) {
      Object.assign(this, { output, error, state: 'unconfigured', decodeQueueSize: 0, width: 0, playing: false });
      open += 1;
      mostOpen = Math.max(mostOpen, open);
    }

    configure(config) {
      this.state = 'configured';
      this.width = config.codedWidth;
    }

    decode(chunk) {
      if (this.state !== 'configured') throw new Error('InvalidStateError');
      chunks.push(chunk.timestamp);
      this.decodeQueueSize += 1;
      if (this.decodeQueueSize > 1 || chunk.timestamp > 0) this.playing = true;
      setTimeout(() => {
        this.decodeQueueSize -= 1;
        if (this.state !== 'configured') return;
        if (this.width === refuse) {
          this.close();
          this.error(new Error('EncodingError'));
          return;
        }
        if (this.width !== silent && this.width !== hang) this.output(new Frame(chunk.timestamp, this));
      }, 0);
    }

    flush() {
      if (this.width === hang) return new Promise((_, reject) => { this.giveUp = reject; });
      return new Promise((resolve) => setTimeout(resolve, 2));
    }

    close() {
      if (this.state === 'closed') throw new Error('InvalidStateError');
      this.state = 'closed';
      open -= 1;
      this.giveUp?.(new Error('AbortError'));
    }
  }
  class Chunk {
    constructor({ type, timestamp, data }) { Object.assign(this, { type, timestamp, byteLength: data.byteLength }); }
  }
  const realCreate = doc.createElement.bind(doc);
  doc.createElement = (tag, ...rest) => {
    const el = realCreate(tag, ...rest);
    if (String(tag).toLowerCase() === 'canvas') {
      el.getContext = () => ({
        drawImage: (frame) => {
          assert.equal(frame.closed, false, 'a frame drawn after it was let go');
          const id = el.parentNode?.getAttribute?.('data-tip-id');
          drawn.set(id, (drawn.get(id) ?? 0) + 1);
          by.set(id, frame.from);
        },
      });
    }
    return el;
  };
  window.VideoDecoder = Decoder;
  window.EncodedVideoChunk = Chunk;
  return {
    chunks,
    get open() { return open; },
    get mostOpen() { return mostOpen; },
    draws: (id) => drawn.get(id) ?? 0,
    // The tip whose canvas an open decoder past its first frame draws on, or null.
    playing: () => [...by].find(([, d]) => d.state === 'configured' && d.playing)?.[0] ?? null,
    unclosed: () => frames.filter((f) => !f.closed).length,
    restore: () => {
      doc.createElement = realCreate;
      delete window.VideoDecoder;
      delete window.EncodedVideoChunk;
    },
  };
}

// An IntersectionObserver the test drives: `show({ id: ratio })` tells the view which tip boxes are on screen.
export function fakeScreen(window) {
  const observers = [];
  const Real = window.IntersectionObserver;
  window.IntersectionObserver = class {
    constructor(cb) { this.cb = cb; this.boxes = []; observers.push(this); }
    observe(box) { this.boxes.push(box); }
    unobserve() {}
    disconnect() { this.boxes = []; }
  };
  let last = {};
  return {
    show(ratios) {
      last = ratios;
      for (const o of observers) {
        if (!o.boxes.length) continue;
        o.cb(o.boxes.map((target) => {
          const ratio = ratios[target.getAttribute('data-tip-id')] ?? 0;
          return { target, isIntersecting: ratio > 0, intersectionRatio: ratio };
        }), o);
      }
    },
    again() { this.show(last); },
    restore: () => { window.IntersectionObserver = Real; },
  };
}
