// Recording with the real program on a desktop with a window manager (openbox, its default key bindings, Alt+Escape
// among them): the editor's capture through the bridge records what xdotool types into another window until
// Escape, which that window never receives; the global hotkey starts and ends a quick recording stored in
// "Grabación rápida"; a quick recording stopped by clicking the pill's "Parar" records no click; the stop key
// held after the stop types nothing into the other window; a recording key of the virtual keyboard records on
// one press, stops on the next and plays back on the one after; the stop key with Shift or Ctrl held stops too
// and reaches no window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, run, sandbox, sleep, waitFor, WINDOW_TITLE } from './support/teko.js';
import { DeviceBench } from './support/devices.js';
import { startDesktop } from './support/desktop.js';
import { startKeyRecorder } from './support/recorder.js';

const call = (session, expr) => session.evalAsync(`return await ${expr};`);
const HID_A = 4;
const HID_B = 5;
const HID_X = 27;
const HID_Y = 28;
const HID_Z = 29;
const HID_Q = 20;
const HID_M = 16;

let desktop;
before(async () => {
  desktop = await startDesktop();
});
after(async () => {
  await desktop?.stop();
});

// A sandbox whose programs run on the test's desktop.
function desktopSandbox() {
  const box = sandbox();
  box.env = desktop.env(box.env);
  return box;
}

test('the capture, the hotkey and a recording key record what is typed in another window', async () => {
  const box = desktopSandbox();
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    tecladoDeLasMacros: 'KB1',
    grabadora: { teclaParada: HID_Q },
    macros: [{ id: 5, kind: 'recording', name: 'Tecla', mode: 'once', actions: [], events: [] }],
  }), { mode: 0o600 });
  const status = async () => (await call(session, 'window.dalu.recorder.status()')).ok;
  const stored = () => JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
  const xdotool = async (...args) => assert.equal((await run('xdotool', args, box.env)).code, 0, args.join(' '));
  let session;
  let recorder;
  try {
    const kb = await bench.plug('teclado');
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    recorder = await startKeyRecorder(box.env, { activate: true });
    await recorder.focus();

    // The editor's capture: a, b, then Escape, which only stops it.
    assert.equal(await call(session, 'window.dalu.recorder.captureStart({ stopKey: { modifier: 0, keycode: 41 } })').then((r) => r.ok), true);
    let since = recorder.mark();
    await xdotool('key', 'a', 'b', 'Escape');
    await waitFor(async () => (await call(session, 'window.dalu.recorder.capturePeek({})')).ok?.stop === true, { what: 'the stop request' });
    const steps = (await call(session, 'window.dalu.recorder.captureStop({ delay: "none" })')).ok;
    assert.deepEqual(steps, [
      { type: 'key_down', modifier: 0, keycode: HID_A }, { type: 'key_up', modifier: 0, keycode: HID_A },
      { type: 'key_down', modifier: 0, keycode: HID_B }, { type: 'key_up', modifier: 0, keycode: HID_B },
    ]);
    await recorder.wait((r) => r.text === 'ab', { since, what: 'the typed text' });
    await xdotool('key', 'c');
    await recorder.wait((r) => r.text === 'abc', { since, what: 'a key after the capture' });
    assert.ok(!recorder.records.slice(since).some((r) => r.key === 'Escape'), recorder.describe());

    // The hotkey: stored in its canonical form, then it starts and ends a quick recording.
    const set = (await call(session, 'window.dalu.recorder.setHotkey(" ctrl + alt + r ")')).ok;
    assert.deepEqual(set, { ok: true, atajo: 'Ctrl+Alt+R', error: null });
    assert.equal(stored().grabadora.atajo, 'Ctrl+Alt+R');
    await xdotool('key', 'ctrl+alt+r');
    await waitFor(async () => (await call(session, 'window.dalu.recorder.status()')).ok?.phase === 'recording', { what: 'the quick recording' });
    await xdotool('key', 'x');
    await xdotool('key', 'ctrl+alt+r');
    const quick = await waitFor(() => stored().macros.find((m) => m.name === 'Grabación rápida' && m.actions.length), { what: 'the stored recording' });
    // The hotkey's own key is never recorded (its Control and Alt may be, when released before the stop).
    const keys = quick.actions.filter((s) => s.type !== 'delay' && s.modifier === 0);
    assert.deepEqual(keys, [{ type: 'key_down', modifier: 0, keycode: HID_X }, { type: 'key_up', modifier: 0, keycode: HID_X }]);
    assert.equal(quick.kind, 'recording');

    // Clicks that bring the panel forward (on the pill's text, with the other window active each time) and the
    // one on the pill's "Parar" that stops: none is recorded. Whether the panel is already in front when the
    // capture sees a click is a race with the window manager, hence the several clicks.
    await xdotool('key', 'ctrl+alt+r');
    await waitFor(async () => (await status())?.phase === 'recording', { what: 'the second quick recording' });
    await xdotool('key', 'z');
    const spot = (selector) => session.exec(`const pill = document.querySelector('.rec-pill');
      if (!pill || pill.classList.contains('hidden')) return null;
      const r = pill.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: String(Math.round(r.x + r.width / 2)), y: String(Math.round(r.y + r.height / 2)) };`);
    const text = await waitFor(() => spot('#rec-pill-txt'), { what: 'the pill' });
    const panels = (await run('xdotool', ['search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`], box.env)).stdout.split('\n').filter(Boolean);
    const [panel] = panels;
    // What the page receives of the clicks, to tell a click that never came from one the page ignored.
    await session.exec(`window.__pointer = [];
      for (const type of ['pointerdown', 'pointerup', 'click'])
        document.addEventListener(type, (e) => window.__pointer.push([type, e.target.id || e.target.tagName, e.clientX, e.clientY]), true);`);
    for (let i = 0; i < 3; i++) {
      await recorder.focus();
      await xdotool('mousemove', '--window', panel, text.x, text.y);
      await xdotool('click', '1');
    }
    await recorder.focus();
    const stop = await spot('#rec-pill-btn');
    await xdotool('mousemove', '--window', panel, stop.x, stop.y);
    await xdotool('click', '1');
    const byPill = await waitFor(() => stored().macros.find((m) => m.name === 'Grabación rápida' && m.actions.some((a) => a.keycode === HID_Z)),
      { what: 'the recording stopped by the pill' }).catch(async (e) => {
      const pointer = (await run('xdotool', ['getmouselocation', '--shell'], box.env)).stdout.replace(/\n/g, ' ');
      throw new Error(`${e.message}: ${JSON.stringify(stored().macros)} ${JSON.stringify(await status())}; ` +
        `"Parar" at ${JSON.stringify(stop)} of window ${panel} (visible: ${panels.join(' ')}); pointer ${pointer}; ` +
        `the page saw ${JSON.stringify(await session.exec('return window.__pointer'))}`);
    });
    assert.deepEqual(byPill.actions.filter((a) => a.type === 'mouse_down' || a.type === 'mouse_up'), [], JSON.stringify(byPill.actions));

    // The stop key (Q here) held on after the stop: its auto-repeats never reach the other window.
    await recorder.focus();
    await recorder.clear();
    let mark = recorder.mark();
    await xdotool('keydown', 'w');  // this display repeats a held key
    await recorder.wait((r) => r.text === 'ww', { since: mark, what: 'a held key repeating' });
    await xdotool('keyup', 'w');
    await recorder.clear();
    await xdotool('key', 'ctrl+alt+r');
    await waitFor(async () => (await status())?.phase === 'recording', { what: 'the third quick recording' });
    // A key seen by the capture: it listens, its stop key set.
    await xdotool('key', 'm');
    await waitFor(async () => (await call(session, 'window.dalu.recorder.capturePeek({})')).ok?.steps?.some((s) => s.keycode === HID_M),
      { what: 'the capture listening' });
    mark = recorder.mark();
    await xdotool('keydown', 'q');
    await waitFor(async () => (await status())?.phase === 'idle', { what: 'the stop by the stop key' }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await status())} ${recorder.describe()}`);
    });
    // The user's hand stays on the key past the server's repeat delay (a shorter hold could only let the
    // test pass on a fault, never fail it); what is waited for comes after: the next key in the window.
    await sleep(1500);
    await xdotool('keyup', 'q');
    await xdotool('key', 'c');
    await recorder.wait((r) => r.text?.endsWith('c'), { since: mark, what: 'a key after the held stop key' });
    assert.ok(!recorder.records.slice(mark).some((r) => r.key === 'q'), recorder.describe());

    // A recording key: record, stop, then play back into the focused window.
    await recorder.clear();
    assert.ok(kb.macro(5));
    await waitFor(async () => (await call(session, 'window.dalu.recorder.status()')).ok?.recording === true, { what: 'recording by key' });
    await xdotool('key', 'y');
    await recorder.wait((r) => r.text === 'y', { what: 'the typed y' });
    assert.ok(kb.macro(5));
    await waitFor(() => stored().macros.find((m) => m.id === 5)?.actions.length > 0, { what: 'the key recording stored' });
    assert.deepEqual(stored().macros.find((m) => m.id === 5).actions.filter((s) => s.type !== 'delay'),
      [{ type: 'key_down', modifier: 0, keycode: HID_Y }, { type: 'key_up', modifier: 0, keycode: HID_Y }]);
    assert.ok(kb.macro(5));
    await recorder.wait((r) => r.text === 'yy', { what: 'the playback' });
  } finally {
    await recorder?.stop();
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});

test('the macro editor\'s "Grabar" records what is typed in another window into the insertion point', async () => {
  const box = desktopSandbox();
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  const wait = (ms) => ({ type: 'delay', ms });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    macros: [{ id: 1, name: 'Editada', actions: [wait(10), wait(20)] }],
  }), { mode: 0o600 });
  const xdotool = async (...args) => assert.equal((await run('xdotool', args, box.env)).code, 0, args.join(' '));
  let session;
  let recorder;
  try {
    session = await openSession(box.env);
    const exec = (script) => session.exec(script);
    const click = (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null);
      if (!el) return false; el.click(); return true;`);
    const text = (selector) => exec(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
    const rows = () => exec('return [...document.querySelectorAll("#view-macros .me-list > .me-row:not(.me-live) .me-label")].map((e) => e.textContent.trim())');
    await waitFor(async () => (await exec('return !document.getElementById("app-splash")')) === true, { timeout: 30000, what: 'start-up screen' });
    assert.equal(await click('#btn-macros'), true);
    await waitFor(() => click('#view-macros .mv-row[data-id="1"]'), { timeout: 30000, what: 'the macro in the list' });
    await waitFor(() => click('#view-macros [data-act="mv-edit"]'), { what: 'the edit button' });
    await waitFor(() => click('#view-macros .me-insert[data-at="1"]'), { what: 'the insertion point' });
    assert.equal(await click('#view-macros [data-act="rec-toggle"]'), true);
    await waitFor(async () => (await text('#view-macros [data-act="rec-toggle"]'))?.startsWith('Grabando'), { timeout: 30000, what: 'the recording' });

    recorder = await startKeyRecorder(box.env, { activate: true });
    await recorder.focus();
    const since = recorder.mark();
    await xdotool('key', 'a', 'b', 'Escape');
    await waitFor(async () => (await text('#view-macros [data-act="rec-toggle"]')) === 'Grabar', { timeout: 30000, what: 'the end of the recording' });
    await waitFor(async () => JSON.stringify(await rows()) === JSON.stringify(['Espera', 'A Pulsar', 'A Soltar', 'B Pulsar', 'B Soltar', 'Espera']),
      { timeout: 30000, what: 'the steps at the insertion point' }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await rows())}`);
    });
    assert.equal(await exec('return document.querySelectorAll("#view-macros .me-live").length'), 0);
    await recorder.wait((r) => r.text === 'ab', { since, what: 'the typed text' });
    assert.ok(!recorder.records.slice(since).some((r) => r.key === 'Escape'), recorder.describe());
  } finally {
    await recorder?.stop();
    await session?.close();
    box.cleanup();
  }
});

test('the stop key with Shift or Ctrl held stops the capture and never reaches the window in front', async () => {
  const box = desktopSandbox();
  const xdotool = async (...args) => assert.equal((await run('xdotool', args, box.env)).code, 0, args.join(' '));
  let session;
  let recorder;
  try {
    session = await openSession(box.env);
    recorder = await startKeyRecorder(box.env, { activate: true });
    await recorder.focus();
    const cases = [
      // [stop key, what is typed, the key name the window must never see]
      [41, 'shift+Escape', 'escape'],
      [41, 'ctrl+Escape', 'escape'],
      [HID_Q, 'shift+q', 'q'],
    ];
    for (const [keycode, typed, name] of cases) {
      assert.equal((await call(session, `window.dalu.recorder.captureStart({ stopKey: { modifier: 0, keycode: ${keycode} } })`)).ok, true, typed);
      const since = recorder.mark();
      // A key seen by the capture: it listens, its stop key set.
      await xdotool('key', 'a');
      await waitFor(async () => (await call(session, 'window.dalu.recorder.capturePeek({})')).ok?.steps?.some((s) => s.keycode === HID_A),
        { what: `the capture listening (${typed})` });
      await xdotool('key', typed);
      await waitFor(async () => (await call(session, 'window.dalu.recorder.capturePeek({})')).ok?.stop === true, { what: `the stop by ${typed}` });
      await call(session, 'window.dalu.recorder.captureStop({ delay: "none" })');
      await xdotool('key', 'c');
      await recorder.wait((r) => r.key === 'c', { since, what: `a key after ${typed}` });
      assert.ok(!recorder.records.slice(since).some((r) => r.key?.toLowerCase() === name), `${typed}: ${recorder.describe()}`);
    }
  } finally {
    await recorder?.stop();
    await session?.close();
    box.cleanup();
  }
});
