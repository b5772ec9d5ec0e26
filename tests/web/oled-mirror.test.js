// Screen transitions (the compositor and its durations) and the key-screen mirror engine.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  ScreenTransition as T, transitionDuration, composeScreen, ditherLevel, timingProgress, TIMINGS, DITHER,
  springProgress, SPRINGS, roundHalfAway, crearEspejo, setPixelColor, pixelColor, feedMirror,
  LONGEST_TRANSITION_S,
} from '../../web/src/oled-mirror.js';
import { createDeviceClient } from '../../web/src/device-client.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const W = 72;
const H = 40;
const bit = (pic, x, y) => (pic[(y >> 3) * W + x] >> (y & 7)) & 1;
const blank = () => new Uint8Array(360);
const full = () => new Uint8Array(360).fill(255);
const set10 = (make) => Array.from({ length: 10 }, (_, i) => make(i));
// A picture with one lit column.
function column(x) {
  const pic = blank();
  for (let y = 0; y < H; y++) pic[(y >> 3) * W + x] |= 1 << (y & 7);
  return pic;
}
const litColumns = (pic) => {
  const out = [];
  for (let x = 0; x < W; x++) {
    let any = false;
    for (let y = 0; y < H; y++) any ||= bit(pic, x, y) === 1;
    if (any) out.push(x);
  }
  return out;
};
const compose = (kind, t, i, from, to, speed = 1, pick = 4) => composeScreen(kind, t, i, from, to, blank(), speed, pick);

describe('transition durations', () => {
  test('natural durations of every kind, and 0 for CUT and unknown kinds', () => {
    const table = [
      [T.CUT, 0], [T.CROSSFADE, 0.2], [T.PAGE_NEXT, 0.59], [T.PAGE_PREV, 0.59], [T.MENU_OPEN, 0.54], [T.MENU_CLOSE, 0.54],
      [T.PUSH, 0.61], [T.POP, 0.61], [T.PROFILE, 0.45], [T.PICK, 0.775], [12, 0],
    ];
    for (const [kind, seconds] of table) assert.ok(Math.abs(transitionDuration(kind) - seconds) < 0.003, `${kind}: ${transitionDuration(kind)}`);
  });

  test('a speed of 2 halves the duration and doubles the pace', () => {
    const from = set10((i) => column(i));
    const to = set10((i) => column(70 - i));
    for (const kind of [T.CROSSFADE, T.PAGE_NEXT, T.MENU_OPEN, T.PUSH, T.PROFILE, T.PICK]) {
      assert.ok(Math.abs(transitionDuration(kind, 2) - transitionDuration(kind) / 2) < 1e-12);
      for (const t of [0.03, 0.08, 0.13]) {
        assert.deepEqual(compose(kind, t, 4, from, to, 2), compose(kind, 2 * t, 4, from, to, 1), `${kind} at ${t}`);
      }
    }
  });
});

describe('the compositor', () => {
  test('a crossfade at 0.1 s mixes by the dither matrix; from 0.2 s on it is the target', () => {
    const from = set10(() => full());
    const to = set10(() => blank());
    const level = ditherLevel(timingProgress(TIMINGS.crossfade, 0.1));
    assert.ok(level > 0 && level < 16);
    const out = compose(T.CROSSFADE, 0.1, 3, from, to);
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) assert.equal(bit(out, x, y), DITHER[y & 3][x & 3] >= level ? 1 : 0);
    }
    assert.deepEqual(compose(T.CROSSFADE, 0.2, 3, from, to), to[3]);
  });

  test('a page slide takes whole columns across the row, blank in the gaps', () => {
    const from = set10((i) => column(10 + i));
    const to = set10((i) => column(50 + i));
    // Find a moment where the row has moved by exactly 100 world columns.
    let t = 0;
    while (roundHalfAway(springProgress(SPRINGS.carousel, t) * 426) < 100) t += 0.0005;
    const offset = roundHalfAway(springProgress(SPRINGS.carousel, t) * 426);
    const out = compose(T.PAGE_NEXT, t, 0, from, to);
    // Output column n shows world column n + offset: screen 1's column n + offset - 142 where that lies on the screen.
    const expected = [10 + 1 + 142 - offset].filter((x) => x >= 0 && x < W);
    assert.deepEqual(litColumns(out), expected);
    // When the whole row has moved by 426 the output is exactly the target.
    let end = t;
    while (roundHalfAway(springProgress(SPRINGS.carousel, end) * 426) < 426) end += 0.001;
    assert.ok(end < transitionDuration(T.PAGE_NEXT));
    for (let i = 0; i < 10; i++) assert.deepEqual(compose(T.PAGE_NEXT, end, i, from, to), to[i]);
  });

  test('screen 9, alone in its row, slides only its own pictures', () => {
    const from = set10((i) => (i === 9 ? blank() : full()));
    const to = set10((i) => (i === 9 ? blank() : full()));
    for (const kind of [T.PAGE_NEXT, T.PAGE_PREV]) {
      for (let t = 0; t < 0.6; t += 0.01) assert.deepEqual(litColumns(compose(kind, t, 9, from, to)), [], `${kind} at ${t}`);
    }
  });

  test('a profile change starts screen 9 three frames after screen 4', () => {
    const from = set10(() => blank());
    const to = set10(() => full());
    for (const t of [0.12, 0.2, 0.3]) assert.deepEqual(compose(T.PROFILE, t + 0.05, 9, from, to), compose(T.PROFILE, t, 4, from, to));
    assert.notDeepEqual(compose(T.PROFILE, 0.2, 9, from, to), compose(T.PROFILE, 0.2, 4, from, to));
  });

  test('push draws a divider at the edge of the incoming picture', () => {
    const from = set10(() => blank());
    const to = set10(() => blank());
    to[4] = column(1);
    const t = 0.15;
    const x = 72 * (1 - springProgress(SPRINGS.push, t));
    const out = compose(T.PUSH, t, 4, from, to);
    assert.ok(litColumns(out).includes(roundHalfAway(x) - 1));
  });

  test('PICK with a pick value of 12 behaves as PICK with 4; kind 12 is the target at once', () => {
    const from = set10((i) => column(5 * i));
    const to = set10((i) => column(60 - i));
    for (const t of [0.05, 0.2, 0.4]) {
      for (const i of [0, 4, 9]) assert.deepEqual(compose(T.PICK, t, i, from, to, 1, 12), compose(T.PICK, t, i, from, to, 1, 4));
    }
    assert.deepEqual(compose(12, 0, 2, from, to), to[2]);
  });

  test('equal pictures skip the animation except for slides and picks', () => {
    const same = set10((i) => column(i));
    for (const kind of [T.CROSSFADE, T.MENU_OPEN, T.PUSH, T.PROFILE]) assert.deepEqual(compose(kind, 0.05, 2, same, same), same[2]);
  });
});

// --- the engine

function fakeCanvas() {
  const rects = [];
  const canvas = {
    width: 0,
    height: 0,
    rects,
    getContext: () => ({
      clearRect: () => rects.splice(0),
      fillRect: (x, y, w, h) => rects.push([x, y, w, h]),
      set fillStyle(v) { canvas.colour = v; },
    }),
  };
  return canvas;
}

function engineRig() {
  let t = 0;
  const frames = [];
  const engine = crearEspejo({ now: () => t, raf: (cb) => frames.push(cb), ResizeObserver: null });
  const canvases = set10(() => fakeCanvas());
  engine.attach(canvases);
  const run = (ms) => {
    const end = t + ms;
    while (t < end) {
      t = Math.min(end, t + 16);
      const due = frames.splice(0);
      for (const cb of due) cb(t);
    }
  };
  return { engine, canvases, run, now: () => t };
}

const hex = (pic) => Array.from(pic, (b) => b.toString(16).padStart(2, '0')).join('');
const area = (canvas) => canvas.rects.reduce((a, [, , w, h]) => a + w * h, 0);

describe('the mirror engine', () => {
  test('a streamed "go" line makes the mirror live and plays the device\'s transition', () => {
    const { engine, run } = engineRig();
    const seen = [];
    engine.onLiveChange((live) => seen.push(live));
    const pics = set10((i) => column(i * 7));
    for (let i = 0; i < 10; i++) engine.onTelemetry(`EV:SCR:${i}:${hex(pics[i])}`);
    assert.equal(engine.isLive(), false);
    engine.onTelemetry('EV:SCR:GO:2:650:4');
    assert.deepEqual(seen, [true]);
    const s = engine.transitionState();
    assert.deepEqual([s.kind, s.speed, s.pick, s.running], [T.PAGE_NEXT, 0.65, 4, true]);
    run(Math.ceil((transitionDuration(T.PAGE_NEXT, 0.65) * 1000)) + 50);
    assert.equal(engine.transitionState().running, false);
    assert.deepEqual(engine.foto(), pics);
  });

  test('unusable fields fall back: crossfade, speed 1, pick 4; an empty field counts as 0', () => {
    const { engine } = engineRig();
    engine.onTelemetry('EV:SCR:GO:x');
    let s = engine.transitionState();
    assert.deepEqual([s.kind, s.speed, s.pick], [T.CROSSFADE, 1, 4]);
    engine.onTelemetry('EV:SCR:GO:3::');
    s = engine.transitionState();
    assert.deepEqual([s.kind, s.speed, s.pick], [T.PAGE_PREV, 1, 0]);
  });

  test('extreme speeds from the device: every transition ends within its bound and shows the target', () => {
    const cases = [
      ['EV:SCR:GO:1:1e-300:4', T.CROSSFADE],
      ['EV:SCR:GO:1:1:4', T.CROSSFADE],
      ['EV:SCR:GO:9:1:4', T.PICK],
      ['EV:SCR:GO:6:5e-324:4', T.PUSH],
      ['EV:SCR:GO:2:1e999:4', T.PAGE_NEXT],
      ['EV:SCR:GO:8:-5:4', T.PROFILE],
    ];
    for (const [line, kind] of cases) {
      const { engine, run } = engineRig();
      const pics = set10((i) => column(i * 5 + 3));
      for (let i = 0; i < 10; i++) engine.onTelemetry(`EV:SCR:${i}:${hex(pics[i])}`);
      engine.onTelemetry(line);
      const s = engine.transitionState();
      assert.deepEqual([s.kind, s.running], [kind, true], line);
      assert.ok(transitionDuration(kind, s.speed) <= LONGEST_TRANSITION_S, line);
      run(LONGEST_TRANSITION_S * 1000 + 50);
      assert.equal(engine.transitionState().running, false, line);
      assert.deepEqual(engine.foto(), pics, line);
    }
  });

  test('screen lines: out-of-range screens ignored, short text keeps the rest, bad digits store 0', () => {
    const { engine, run } = engineRig();
    engine.onTelemetry(`EV:SCR:1:${'ff'.repeat(360)}`);
    engine.onTelemetry('EV:SCR:1:00zz');
    engine.onTelemetry(`EV:SCR:12:${'ff'.repeat(360)}`);
    engine.onTelemetry('EV:SCR:GO:0:0:4');
    run(20);
    const pic = engine.foto()[1];
    assert.deepEqual([pic[0], pic[1], pic[2], pic[359]], [0, 0, 255, 255]);
    assert.ok(engine.foto()[9].every((b) => b === 0));
  });

  test('EV:DISP:0 blacks every screen out; a preview still shows', () => {
    const { engine, canvases, run } = engineRig();
    const pics = set10(() => full());
    engine.fallback({ profile: 0, page: 0, pages: 1, super: false }, pics, {});
    run(50);
    assert.ok(area(canvases[0]) > 0);
    engine.onTelemetry('EV:DISP:0');
    assert.equal(area(canvases[0]), 0);
    engine.preview({ profile: 0, page: 0, pages: 1, super: true }, pics, {});
    assert.ok(area(canvases[0]) > 0);
    engine.endPreview();
    assert.equal(area(canvases[0]), 0);
    engine.onTelemetry('EV:DISP:1');
    assert.ok(area(canvases[0]) > 0);
  });

  test('EV:INV:5 shows screens 0 and 2 inverted, shrinking towards 88 %', () => {
    const { engine, canvases, run } = engineRig();
    engine.fallback({ profile: 0, page: 0, pages: 1, super: false }, set10(() => blank()), {});
    run(20);
    engine.onTelemetry('EV:INV:5');
    assert.equal(engine.invertedMask(), 5);
    assert.equal(area(canvases[0]), 72 * 40);
    assert.equal(area(canvases[1]), 0);
    assert.equal(area(canvases[2]), 72 * 40);
    engine.fallback({ profile: 0, page: 0, pages: 1, super: false }, set10(() => full()), {});
    run(1000);
    // The pressed picture is the full one shrunk to 88 %, shown inverted: a lit frame around a dark middle.
    const lit = 72 * 40 - area(canvases[0]);
    assert.ok(Math.abs(lit - Math.round(72 * 0.88) * Math.round(40 * 0.88)) < 150, String(lit));
    assert.equal(area(canvases[1]), 72 * 40);
  });

  test('fallback: the transition follows what changed; the same call twice changes nothing', () => {
    const { engine } = engineRig();
    const a = set10((i) => column(i));
    const b = set10((i) => column(i + 1));
    const kind = () => engine.transitionState().kind;
    engine.fallback({ profile: 0, page: 0, pages: 3, super: false }, a, {});
    assert.equal(kind(), T.CUT);
    const start = engine.transitionState().start;
    engine.fallback({ profile: 0, page: 0, pages: 3, super: false }, a, {});
    assert.equal(engine.transitionState().start, start);
    const table = [
      [{ profile: 0, page: 0, pages: 3, super: false }, b, T.CROSSFADE],
      [{ profile: 0, page: 1, pages: 3, super: false }, a, T.PAGE_NEXT],
      [{ profile: 0, page: 0, pages: 3, super: false }, b, T.PAGE_PREV],
      [{ profile: 0, page: 2, pages: 3, super: false }, a, T.PAGE_PREV],
      [{ profile: 0, page: 0, pages: 3, super: false }, b, T.PAGE_NEXT],
      [{ profile: 0, page: 0, pages: 3, super: true }, a, T.MENU_OPEN],
      [{ profile: 0, page: 0, pages: 3, super: false }, b, T.MENU_CLOSE],
      [{ profile: 1, page: 0, pages: 1, super: false }, a, T.PROFILE],
    ];
    for (const [ctx, pics, expected] of table) {
      engine.fallback(ctx, pics, { menu: 2, carousel: 0.65, profile: 1.4, fade: 1 });
      assert.equal(kind(), expected, JSON.stringify(ctx));
    }
    assert.equal(engine.transitionState().speed, 1.4);
  });

  test('while live: the fallback and presses are ignored; ending a super preview closes the menu in 0.15 s', () => {
    const { engine, run } = engineRig();
    const streamed = set10((i) => column(i));
    for (let i = 0; i < 10; i++) engine.onTelemetry(`EV:SCR:${i}:${hex(streamed[i])}`);
    engine.onTelemetry('EV:SCR:GO:0:1000:4');
    run(20);
    const start = engine.transitionState().start;
    engine.fallback({ profile: 0, page: 0, pages: 1, super: false }, set10(() => full()), {});
    assert.equal(engine.transitionState().start, start);
    engine.setPressed(3, true);
    assert.equal(engine.invertedMask(), 0);
    engine.preview({ profile: 0, page: 0, pages: 1, super: true }, set10(() => full()), {});
    assert.equal(engine.transitionState().kind, T.MENU_OPEN);
    run(500);
    engine.endPreview();
    const s = engine.transitionState();
    assert.equal(s.kind, T.MENU_CLOSE);
    assert.ok(Math.abs(transitionDuration(s.kind, s.speed) - 0.15) < 1e-9);
    run(200);
    assert.deepEqual(engine.foto(), streamed);
  });

  test('without a live stream, the menu closes quickly after a preview, and a press inverts its screen', () => {
    const { engine, canvases, run } = engineRig();
    engine.fallback({ profile: 0, page: 0, pages: 1, super: false }, set10(() => blank()), {});
    engine.preview({ profile: 0, page: 0, pages: 1, super: true }, set10(() => full()), {});
    engine.endPreview();
    engine.fallback({ profile: 0, page: 0, pages: 1, super: false }, set10(() => blank()), { menu: 2 });
    const s = engine.transitionState();
    assert.equal(s.kind, T.MENU_CLOSE);
    assert.ok(Math.abs(transitionDuration(s.kind, s.speed) - 0.15) < 1e-9);
    run(300);
    engine.setPressed(6, true);
    assert.equal(area(canvases[6]), 72 * 40);
    engine.setPressed(6, false);
    assert.equal(area(canvases[6]), 0);
  });

  test('the pixel colour takes six hexadecimal digits and ignores anything else', () => {
    const before = pixelColor();
    setPixelColor('zzz');
    assert.deepEqual(pixelColor(), before);
    setPixelColor('  #FF8000 ');
    assert.deepEqual(pixelColor(), { r: 255, g: 128, b: 0 });
    setPixelColor('d6f6ff');
  });

  test('the main engine asks for the stream only from devices that have it, and resets on disconnection', async () => {
    const withMirror = new FakeBridge({ model: new KeyboardModel() });
    const client = createDeviceClient({ bridge: withMirror });
    const mainMirror = crearEspejo();
    feedMirror(mainMirror, client);
    client.startConnectionRouting();
    withMirror.attach();
    await withMirror.settle();
    assert.ok(withMirror.sent.includes('MIRROR:1'));
    assert.equal(mainMirror.isLive(), true);
    withMirror.detach();
    assert.equal(mainMirror.isLive(), false);
    withMirror.sent.length = 0;
    withMirror.attach(new KeyboardModel({ fw: '4.10', fields: { mirror: '0' } }).identificationLine());
    await withMirror.settle();
    assert.ok(!withMirror.sent.includes('MIRROR:1'));
    assert.equal(mainMirror.isLive(), false);
  });
});
