// Recording in the macro editor: the count-down, the backend capture polled without overlap with its live
// preview and its stop key, the recording inside the window with its delays, and the conversion of typed keys
// into a text step.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';

const window = installPage({ html: '<body></body>' });
const { createMacroRecording, convertKeysToText, createLocalRecorder, parseFixedSeconds } = await import('../../web/src/views/macro-recording.js');

// Timers that run only when the test moves the clock.
function fakeTimers() {
  let t = 0;
  let seq = 0;
  const jobs = new Map();
  const add = (fn, ms, every) => { jobs.set(++seq, { at: t + ms, fn, every }); return seq; };
  return {
    setTimeout: (fn, ms) => add(fn, ms, 0),
    setInterval: (fn, ms) => add(fn, ms, ms),
    clearTimeout: (id) => jobs.delete(id),
    clearInterval: (id) => jobs.delete(id),
    now: () => t,
    async advance(ms) {
      const end = t + ms;
      for (;;) {
        const next = [...jobs.entries()].filter(([, j]) => j.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!next) break;
        const [id, job] = next;
        t = job.at;
        if (job.every) job.at += job.every; else jobs.delete(id);
        job.fn();
        await settle();
      }
      t = end;
    },
  };
}

const down = (keycode, modifier = 0) => ({ type: 'key_down', modifier, keycode });
const up = (keycode, modifier = 0) => ({ type: 'key_up', modifier, keycode });

function rig({ capture = true, startAnswer = true } = {}) {
  const timers = fakeTimers();
  const calls = [];
  const inserted = [];
  const previews = [];
  const messages = [];
  let peekReply = { recording: true, stop: false, steps: [] };
  let peekGate = null;
  const bridge = {
    recorder: {
      captureStart: async (opts) => { calls.push(['start', opts]); return startAnswer; },
      capturePeek: async (opts) => {
        calls.push(['peek', opts]);
        if (peekGate) await peekGate;
        return peekReply;
      },
      captureStop: async (opts) => { calls.push(['stop', opts]); return [down(4), up(4)]; },
    },
  };
  const rec = createMacroRecording({
    bridge: () => bridge, hasCapture: () => capture, insert: (s) => inserted.push(s), preview: (s) => previews.push(s),
    message: (text, kind) => messages.push([text, kind]), keyOf: (ev) => ({ KeyA: { modifier: 0, keycode: 4 }, KeyB: { modifier: 0, keycode: 5 }, Escape: { modifier: 0, keycode: 41 } })[ev.code] ?? null,
    keyLabel: (k) => (k.keycode === 41 ? 'Esc' : `#${k.keycode}`), win: () => window, ...timers,
  });
  return {
    rec, timers, calls, inserted, previews, messages,
    setPeek: (r) => { peekReply = r; },
    gate: () => { let open; peekGate = new Promise((r) => { open = r; }); return () => { peekGate = null; open(); }; },
  };
}

describe('with the backend capture', () => {
  test('count-down, polling without overlap, live preview and the stop key', async () => {
    const r = rig();
    r.rec.settings.countdown = 3;
    r.rec.settings.delay = 'real';
    await r.rec.press();
    assert.equal(r.rec.buttonLabel(), 'Empieza en 3 s…');
    await r.timers.advance(2000);
    assert.equal(r.rec.buttonLabel(), 'Empieza en 1 s…');
    assert.equal(r.calls.length, 0);
    await r.timers.advance(1000);
    assert.deepEqual(r.calls[0], ['start', { stopKey: { modifier: 0, keycode: 41 } }]);
    assert.equal(r.rec.state(), 'rec');
    // A slow peek: the next ticks do not start another one.
    const open = r.gate();
    await r.timers.advance(250);
    await r.timers.advance(750);
    assert.equal(r.calls.filter((c) => c[0] === 'peek').length, 1);
    assert.deepEqual(r.calls[1][1], { delay: 'real', fixedMs: 20, mouse: 'none' });
    r.setPeek({ recording: true, stop: false, steps: [down(4)] });
    open();
    await settle();
    await r.timers.advance(250);
    assert.deepEqual(r.previews.at(-1), [down(4)]);
    assert.equal(r.rec.buttonLabel(), 'Grabando · 1 · Esc para parar');
    // The stop key pressed in any program: the next peek says so and the steps come in.
    r.setPeek({ recording: true, stop: true, steps: [down(4)] });
    await r.timers.advance(250);
    assert.deepEqual(r.calls.at(-1)[0], 'stop');
    assert.deepEqual(r.inserted, [[down(4), up(4)]]);
    assert.deepEqual(r.messages.at(-1), ['2 pasos grabados', 'success']);
    assert.equal(r.rec.state(), 'off');
    assert.deepEqual(r.previews.at(-1), []);
    const peeks = r.calls.length;
    await r.timers.advance(1000);
    assert.equal(r.calls.length, peeks);  // polling ended
  });

  test('pressing during the count-down cancels; a refused start says why', async () => {
    const r = rig();
    r.rec.settings.countdown = 3;
    await r.rec.press();
    await r.rec.press();
    await r.timers.advance(5000);
    assert.equal(r.calls.length, 0);
    assert.equal(r.rec.buttonLabel(), 'Grabar');
    const busy = rig({ startAnswer: false });
    await busy.rec.press();
    assert.deepEqual(busy.messages.at(-1), ['Ya hay una grabación en marcha', 'error']);
    assert.equal(busy.rec.state(), 'off');
  });

  test('a chosen stop key is sent; closing the editor drops the capture', async () => {
    const r = rig();
    r.rec.chooseStopKey();
    window.dispatchEvent(new window.KeyboardEvent('keydown', { code: 'KeyB', key: 'b' }));
    assert.deepEqual(r.rec.settings.stopKey, { modifier: 0, keycode: 5 });
    await r.rec.press();
    assert.deepEqual(r.calls[0], ['start', { stopKey: { modifier: 0, keycode: 5 } }]);
    r.rec.close();
    await settle();
    assert.deepEqual(r.calls.at(-1), ['stop', {}]);
    assert.deepEqual(r.inserted, []);
  });
});

describe('inside the window', () => {
  test('keys become steps with real delays; the stop key ends and is swallowed', async () => {
    const r = rig({ capture: false });
    r.rec.settings.delay = 'real';
    assert.equal(r.rec.buttonTitle(), 'Graba lo que tecleas en esta ventana');
    await r.rec.press();
    const key = (type, code, timeStamp, extra = {}) => {
      const ev = new window.KeyboardEvent(type, { code, key: code, cancelable: true, ...extra });
      Object.defineProperty(ev, 'timeStamp', { value: timeStamp });
      window.dispatchEvent(ev);
      return ev;
    };
    key('keydown', 'KeyA', 1000);
    key('keydown', 'KeyA', 1030, { repeat: true });  // auto-repeat: nothing
    key('keyup', 'KeyA', 1100);
    key('keydown', 'KeyB', 1223);  // 123 ms later: 120
    key('keyup', 'KeyB', 1227);    // 4 ms: no delay
    const esc = key('keydown', 'Escape', 1300);
    assert.equal(esc.defaultPrevented, true);
    await settle();
    assert.deepEqual(r.inserted, [[down(4), { type: 'delay', ms: 100 }, up(4), { type: 'delay', ms: 120 }, down(5), up(5)]]);
    assert.equal(r.calls.length, 0);
    key('keydown', 'KeyA', 2000);  // listeners are gone
    assert.equal(r.inserted.length, 1);
  });

  test('local recorder delays and the fixed-delay input', () => {
    const fixed = createLocalRecorder({ delay: 'fixed', fixedMs: 30 });
    fixed.push('key_down', { modifier: 0, keycode: 4 }, 0);
    fixed.push('key_up', { modifier: 0, keycode: 4 }, 1);
    assert.deepEqual(fixed.steps(), [down(4), { type: 'delay', ms: 30 }, up(4)]);
    const cases = [['0,5', 0.5], ['0', 0.02], ['x', 0.02], ['0.001', 0.01], [' 1.25 ', 1.25]];
    for (const [text, want] of cases) assert.equal(parseFixedSeconds(text), want, text);
  });
});

describe('keys into text', () => {
  test('a run of three or more characters becomes one text step', () => {
    const H = [down(0, 2), down(11), up(11), up(0, 2)];
    const steps = [...H, { type: 'delay', ms: 50 }, down(18), up(18), { type: 'delay', ms: 40 }, down(15), up(15),
      down(4), up(4), { type: 'delay', ms: 90 }, down(40), up(40)];
    const r = convertKeysToText(steps);
    assert.equal(r.changed, true);
    assert.deepEqual(r.steps, [{ type: 'text', text: 'Hola' }, { type: 'delay', ms: 90 }, down(40), up(40)]);
    const two = [down(4), up(4), down(5), up(5)];
    assert.deepEqual(convertKeysToText(two), { steps: two, changed: false });
    assert.deepEqual(convertKeysToText([down(30), up(30), down(44), up(44), down(39), up(39)]).steps, [{ type: 'text', text: '1 0' }]);
  });
});
