// The progress of long device work (backups, restores, the first connection, template installs) as the page
// shows it. Long work reports between one device request and the next; writing the page there would make every
// request wait for a repaint (without hardware acceleration the page is painted on the thread that also hands
// over the device's replies). The reporter keeps only the latest text and percentage and writes them to the
// page at most once per animation frame and at most a few times a second (every `every` ms), and only when they
// changed: the work never waits for the page.
//
// `createProgress(write, opts)` answers report(text, percent?) with:
// - report.done(text?, percent?): writes its arguments now (a final text, or null to clear) and drops a write
//   still waiting for its frame; later reports start again;
// - report.cancel(): drops a write still waiting for its frame (the caller writes the page itself next);
// - report.pending(): whether a write waits for its frame.
// opts: frame(callback) → handle and cancelFrame(handle), the page's animation frames by default; every (ms
// between two writes, EVERY_MS by default); timers ({setTimeout, clearTimeout}); now() (ms).

export const EVERY_MS = 500;

const pageFrame = (callback) => {
  const raf = globalThis.requestAnimationFrame;
  return typeof raf === 'function' ? raf.call(globalThis, callback) : setTimeout(callback, 16);
};
const pageCancelFrame = (handle) => {
  const caf = globalThis.cancelAnimationFrame;
  if (typeof caf === 'function') caf.call(globalThis, handle);
  else clearTimeout(handle);
};

// A function that asks for `fn` to run on the next animation frame, once however often it is called before then:
// a burst of changes (a device's icons arriving one request after another) draws the page once, off the path of
// the requests.
export function onceAFrame(fn, frame = pageFrame) {
  let waiting = false;
  return () => {
    if (waiting) return;
    waiting = true;
    frame(() => {
      waiting = false;
      fn();
    });
  };
}

export function createProgress(write, opts = {}) {
  const frame = opts.frame ?? pageFrame;
  const cancelFrame = opts.cancelFrame ?? pageCancelFrame;
  const every = opts.every ?? EVERY_MS;
  const timers = opts.timers ?? globalThis;
  const now = opts.now ?? (() => (globalThis.performance ? globalThis.performance.now() : Date.now()));
  let lastWrite = -Infinity;
  let timer = null; // waiting for `every` to pass before asking for a frame
  let latest = null; // {text, percent} reported last
  let shown = null; // {text, percent} written last
  let handle = null;

  const same = (a, b) => !!a && !!b && a.text === b.text && a.percent === b.percent;

  function show(value) {
    if (same(value, shown)) return;
    shown = value;
    lastWrite = now();
    if (value.percent === undefined) write(value.text);
    else write(value.text, value.percent);
  }

  function onFrame() {
    handle = null;
    if (latest) show(latest);
  }

  function report(text, percent) {
    latest = { text, percent };
    if (handle !== null || timer !== null || same(latest, shown)) return;
    const wait = lastWrite + every - now();
    if (wait <= 0) {
      handle = frame(onFrame);
      return;
    }
    timer = timers.setTimeout(() => {
      timer = null;
      handle = frame(onFrame);
    }, wait);
  }

  report.cancel = () => {
    if (handle !== null) cancelFrame(handle);
    if (timer !== null) timers.clearTimeout(timer);
    handle = null;
    timer = null;
    latest = null;
    shown = null;
  };

  report.done = (text, percent) => {
    report.cancel();
    if (percent === undefined) write(text);
    else write(text, percent);
  };

  report.pending = () => handle !== null || timer !== null;

  return report;
}
