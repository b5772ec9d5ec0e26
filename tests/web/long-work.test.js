// Long device work as the page composes it (createPage) over the in-memory full virtual keyboard (8 profiles ×
// 4 pages with every icon): the progress of a backup reaches the page at most once per animation frame and never
// between a request and the next, and a first connection writes the PC copy once.
import assert from 'node:assert/strict';
import { describe, it, before } from 'node:test';

import { installPage } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { fullKeyboard } from '../virtual-device/full-keyboard.js';
import { FakeClock } from './support/fake-clock.js';
import { createProgress } from '../../web/src/progress.js';

let win;
let createPage;
let mergeConfig;
before(async () => {
  win = installPage();
  ({ createPage } = await import('../../web/src/index.js'));
  ({ mergeConfig } = await import('../../web/src/page-config.js'));
});

// Animation frames the test runs itself.
function manualFrames() {
  const waiting = new Map();
  let seq = 0;
  const frames = {
    count: 0,
    request: (cb) => {
      seq += 1;
      waiting.set(seq, cb);
      return seq;
    },
    cancel: (id) => waiting.delete(id),
    pending: () => waiting.size > 0,
    run() {
      const due = [...waiting.values()];
      waiting.clear();
      frames.count += 1;
      for (const cb of due) cb(frames.count * 16);
    },
  };
  win.requestAnimationFrame = frames.request;
  win.cancelAnimationFrame = frames.cancel;
  globalThis.requestAnimationFrame = frames.request;
  globalThis.cancelAnimationFrame = frames.cancel;
  return frames;
}

async function pageOverFullKeyboard({ maxProfiles } = {}) {
  const model = fullKeyboard();
  if (maxProfiles) model.options.maxProfiles = maxProfiles;
  model.flash = structuredClone(model.ram);
  const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
  let stored = {};
  const writes = [];
  bridge.getConfig = async () => structuredClone(stored);
  bridge.setConfig = async (patch) => {
    writes.push(Object.keys(patch));
    stored = mergeConfig(stored, patch);
    return structuredClone(stored);
  };
  bridge.saveBackup = async () => ({ ok: true });
  const page = createPage({ bridge, doc: () => win.document, hostHasFeature: () => true });
  return { model, bridge, page, writes, stored: () => stored };
}

describe('progress reporter', () => {
  it('writes the latest report once per frame, not sooner than `every` after the last write, and only changes', async () => {
    const clock = new FakeClock(0);
    const frames = [];
    const writes = [];
    const report = createProgress((text, percent) => writes.push([clock.now(), text, percent]), {
      frame: (cb) => frames.push(cb), cancelFrame: () => {}, timers: clock, now: clock.now, every: 500,
    });
    const runFrames = () => frames.splice(0).forEach((cb) => cb());
    report('a', 1);
    report('b', 2);
    assert.equal(frames.length, 1, 'one frame asked for two reports');
    runFrames();
    report('c', 3);
    runFrames();
    assert.deepEqual(writes, [[0, 'b', 2]], 'the next write waits for `every`');
    await clock.advance(499);
    assert.equal(frames.length, 0);
    await clock.advance(1);
    runFrames();
    report('c', 3);
    await clock.advance(1000);
    runFrames();
    assert.deepEqual(writes, [[0, 'b', 2], [500, 'c', 3]], 'an unchanged report writes nothing');
    report('d');
    report.done('fin');
    await clock.advance(1000);
    runFrames();
    assert.deepEqual(writes.slice(2), [[1500, 'fin', undefined]], 'done writes at once and drops the waiting report');
  });
});

describe('long device work in the page', () => {
  it('a backup\'s progress reaches the page at most once per frame, never between a request and the next', async () => {
    const frames = manualFrames();
    const { bridge, page } = await pageOverFullKeyboard();
    page.client.startConnectionRouting();
    page.store.deviceInfo = bridge.attach();
    page.store.connected = true;
    await bridge.settle();

    // Frames held back (a hidden or busy page): the whole backup runs without one progress write.
    let shown = [];
    const status = (text) => shown.push({ text, frame: frames.count });
    const sentBefore = bridge.sent.length;
    await page.backup.saveBackupToFile(status);
    const requests = bridge.sent.length - sentBefore;
    assert.ok(requests > 600, `the backup asked the keyboard ${requests} times`);
    assert.deepEqual(shown.map((s) => s.text), ['Leyendo el teclado…', 'Guardando archivo…', null]);

    // Frames running while it works (each as soon as one is asked for): each frame writes the latest line once
    // at most, and only a line that changed.
    shown = [];
    let finished = false;
    const work = page.backup.saveBackupToFile(status).finally(() => {
      finished = true;
    });
    while (!finished) {
      await new Promise((r) => setImmediate(r));
      if (frames.pending()) frames.run();
    }
    await work;
    const progress = shown.slice(1, -2);
    assert.ok(progress.length >= 1, `progress lines shown: ${progress.length}`);
    assert.ok(progress.length < requests / 4, `${progress.length} writes for ${requests} requests`);
    const perFrame = new Map();
    for (const s of progress) perFrame.set(s.frame, (perFrame.get(s.frame) ?? 0) + 1);
    assert.deepEqual([...perFrame.values()].filter((n) => n > 1), [], 'one write per frame');
    for (let i = 1; i < progress.length; i++) assert.notEqual(progress[i].text, progress[i - 1].text, 'only changes are written');
    assert.deepEqual(shown.slice(-2).map((s) => s.text), ['Guardando archivo…', null]);
  });

  it('a template with many sequences writes the PC\'s macro list once, and each macro reaches its slot before its key', async () => {
    manualFrames();
    const { bridge, page, writes, model } = await pageOverFullKeyboard({ maxProfiles: 9 });
    page.client.startConnectionRouting();
    page.store.deviceInfo = bridge.attach();
    page.store.connected = true;
    await bridge.settle();
    await page.sync.syncProfiles();
    // As at the start-up: nothing of a macro is written to a keyboard before its store has been read.
    await page.macros.syncMacroStore();
    const st = {};
    await page.templates.libraryAdd({ st }, 'test-altium');
    await bridge.settle();
    const toasts = [...win.document.querySelectorAll('.toast-text')].map((t) => t.textContent);
    assert.ok(toasts.includes('Prueba: Altium Designer añadido'), toasts.join(' | '));
    const sequences = model.ram.profiles[8].pages.flatMap((g) => g.keys).filter((k) => k?.[0] === 251);
    assert.ok(sequences.length > 10, `${sequences.length} sequence keys`);
    assert.equal(writes.filter((w) => w.includes('macros')).length, 1, `configuration writes: ${JSON.stringify(writes)}`);
    const sent = bridge.sent;
    for (const [, id] of sequences) {
      const trunc = sent.indexOf(`MACRO_TRUNC:${id}:${model.ram.macros[id].length}`);
      const key = sent.findIndex((l) => l.startsWith('SET_KEYMAP:8:') && l.endsWith(`:251:${id}`));
      assert.ok(trunc >= 0 && trunc < key, `macro ${id}: slot at ${trunc}, key at ${key}`);
    }
  });

  it('a first connection writes the PC copy once, when the profiles and icons are in', async () => {
    manualFrames();
    const { bridge, page, writes, stored } = await pageOverFullKeyboard();
    const views = { renderCurrent() {} };
    page.connection.configure({ hostHasFeature: () => true, views });
    page.pcCopy.startMirrorSaving();
    await page.pcCopy.loadMirror();
    page.client.startConnectionRouting();
    page.connection.initConnection();
    bridge.attach();
    for (let i = 0; i < 6000 && !page.connection.backgroundOf(); i++) await new Promise((r) => setTimeout(r, 10));
    await page.connection.backgroundOf();
    await bridge.settle();
    // the copy's write is made on a later task, off the last request's path
    for (let i = 0; i < 200 && !writes.some((w) => w.includes('deviceMirror')); i++) await new Promise((r) => setTimeout(r, 5));
    const icons = bridge.sent.filter((l) => l.startsWith('GET_OLED_PG:')).length;
    assert.ok(icons > 600, `${icons} icons read`);
    assert.equal(writes.filter((w) => w.includes('deviceMirror')).length, 1, `configuration writes: ${JSON.stringify(writes)}`);
    assert.equal(Object.keys(stored().deviceMirror.icons ?? {}).length > 600, true, 'the copy holds the icons read');
  });

  it('a first connection draws the icons it reads once a frame, not once an icon', async () => {
    const frames = manualFrames();
    const { bridge, page } = await pageOverFullKeyboard();
    page.connection.configure({ hostHasFeature: () => true, views: { renderCurrent() {} } });
    page.dashboard.init();
    page.topBar.initTopBar();
    page.client.startConnectionRouting();
    page.connection.initConnection();
    // every drawing of a key screen or an icon asks its canvas for a context: counted while the icons come in
    const Canvas = win.HTMLCanvasElement.prototype;
    const getContext = Canvas.getContext;
    let drawn = 0;
    let reading = false;
    Canvas.getContext = function (...args) {
      if (reading) drawn += 1;
      return getContext.apply(this, args);
    };
    const off = page.client.onDeviceEvent('tx', (line) => {
      if (line.startsWith('GET_OLED_PG:')) reading = true;
    });
    try {
      bridge.attach();
      for (let i = 0; i < 6000 && !page.connection.backgroundOf(); i++) await new Promise((r) => setTimeout(r, 10));
      await page.connection.backgroundOf();
      await bridge.settle();
    } finally {
      Canvas.getContext = getContext;
      off();
    }
    const icons = bridge.sent.filter((l) => l.startsWith('GET_OLED_PG:')).length;
    assert.ok(icons > 600, `${icons} icons read`);
    assert.equal(drawn, 0, `${drawn} drawings while ${icons} icons were read, the frames held back`);
    // the held frame draws what came in
    frames.run();
  });
});
