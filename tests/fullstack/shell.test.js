// The real program under X: window, second launch, the bridge between page and backend, and the exit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  sandbox, startTeko, run, tekoBinary, findWindows, windowGeometry, windowPid, windowOf, waitFor, sleep, openSession, WINDOW_TITLE,
  endProcesses, windowsGone, releaseSiteRequests,
} from './support/teko.js';
import { startDesktopBus } from './support/desktop-bus.js';

test('started plainly, the window appears at its size; SIGTERM ends the program with 0', async () => {
  const box = sandbox();
  let t;
  try {
    t = startTeko(box.env);
    const id = await windowOf(t);
    assert.deepEqual(await windowGeometry(id), { width: 1280, height: 820 });
    // The page's own download (the compatibility table) follows the test origin like the backend's.
    await waitFor(() => releaseSiteRequests.includes('/descargas/compat.json'), { what: 'the compatibility table asked of the test origin' });
    t.child.kill('SIGTERM');
    const end = await t.exited;
    assert.equal(end.code, 0, end.stderr);
  } finally {
    if (t) {
      await endProcesses([t.child.pid]);
      await windowsGone([t.child.pid]);
    }
    box.cleanup();
  }
});

// The colours the window shows in its first second, sampled at its middle from the moment it is mapped: the
// start-up screen's colour from the first frame, never another one before the page has painted.
const FIRST_FRAMES = `
import subprocess, sys, time
import gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
title, deadline = sys.argv[1], time.time() + 30
wid = None
while wid is None and time.time() < deadline:
    found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', title], capture_output=True, text=True).stdout.split()
    wid = found[0] if found else None
if wid is None:
    sys.exit('no window')
win = Gdk.get_default_root_window()
geo = dict(l.split('=') for l in subprocess.run(['xdotool', 'getwindowgeometry', '--shell', wid], capture_output=True, text=True).stdout.split())
x, y = int(geo['X']) + int(geo['WIDTH']) // 2, int(geo['Y']) + 40
seen, start = [], time.time()
while time.time() - start < 1:
    Gdk.flush()
    pb = Gdk.pixbuf_get_from_window(win, x, y, 1, 1)
    px = list(pb.get_pixels()[:3]) if pb else None
    if not seen or seen[-1] != px:
        seen.append(px)
    time.sleep(0.01)
print(seen)
`;

test('from its first frame the window shows the start-up screen\'s colour', async () => {
  const box = sandbox();
  let t;
  try {
    const sampler = run('/usr/bin/python3', ['-c', FIRST_FRAMES, WINDOW_TITLE], process.env);
    t = startTeko(box.env);
    const r = await sampler;
    assert.equal(r.code, 0, r.stderr);
    const colours = JSON.parse(r.stdout);
    // The start-up screen is dark or light as the desktop prefers; the window shows that one colour only.
    assert.equal(colours.length, 1, `colours seen: ${r.stdout}`);
    assert.ok([[5, 6, 7], [245, 245, 247]].some((c) => c.join() === colours[0].join()), r.stdout);
  } finally {
    if (t) {
      await endProcesses([t.child.pid]);
      await windowsGone([t.child.pid]);
    }
    box.cleanup();
  }
});

test('started hidden there is no window; a second launch brings it, a hidden one does not', async () => {
  const box = sandbox();
  let t;
  try {
    t = startTeko(box.env, ['--hidden']);
    // The running instance is ready once its single-instance socket exists.
    await waitFor(() => existsSync(join(box.env.XDG_RUNTIME_DIR, `teko-${process.getuid()}.sock`)), { what: 'socket' });
    await sleep(1500);
    assert.deepEqual(await findWindows(), []);
    // A start-with-the-session launch: nothing appears.
    const hiddenAgain = await run(tekoBinary, ['--hidden'], box.env);
    assert.equal(hiddenAgain.code, 0);
    await sleep(1000);
    assert.deepEqual(await findWindows(), []);
    // A user's launch: the running instance shows its window, the second process ends with 0.
    const second = await run(tekoBinary, [], box.env);
    assert.equal(second.code, 0);
    const id = await windowOf(t);
    assert.deepEqual(await windowGeometry(id), { width: 1280, height: 820 });
    // Still one window after another launch.
    assert.equal((await run(tekoBinary, ['x'], box.env)).code, 0);
    await sleep(500);
    assert.equal((await findWindows()).length, 1);
    t.child.kill('SIGTERM');
    assert.equal((await t.exited).code, 0);
  } finally {
    if (t) {
      await endProcesses([t.child.pid]);
      await windowsGone([t.child.pid]);
    }
    box.cleanup();
  }
});

test('the page reaches the backend and the backend reaches the page', async () => {
  const box = sandbox();
  // The desktop shows tray icons: the close button at the end hides the window to the tray.
  const bus = await startDesktopBus({ host: true });
  // The program checks for a newer version by itself some seconds after it starts ("checking", then "idle"):
  // the update state read and sent below is the one after that check.
  const updateChecks = () => releaseSiteRequests.filter((p) => p === '/descargas/latest.json').length;
  const checksBefore = updateChecks();
  let session;
  try {
    session = await openSession({ ...box.env, ...bus.env });
    assert.equal(await session.title(), 'Teko');
    assert.equal(await session.url(), 'teko://app/index.html');
    const rect = await session.rect();
    assert.equal(rect.width, 1280);
    assert.equal(rect.height, 820);
    // Booted through the desktop host.
    assert.deepEqual(await session.exec('const r = document.documentElement; return [r.dataset.host, r.dataset.started, ["light", "dark"].includes(r.dataset.theme)]'),
      ['linux', 'true', true]);

    // config_set from the page lands in the file; config_get reads it back.
    const set = await session.evalAsync('const d = await window.dalu.setConfig({ pruebaFullstack: { n: 3 } }); return d.pruebaFullstack;');
    assert.deepEqual(set, { ok: { n: 3 } });
    const stored = JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
    assert.deepEqual(stored.pruebaFullstack, { n: 3 });
    writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ ...stored, desdeFuera: true }));
    assert.deepEqual(await session.evalAsync('return (await window.dalu.getConfig()).desdeFuera;'), { ok: true });

    // Error replies fail the call with the shell's text; unknown commands are refused.
    const missing = await session.evalAsync('return await window.dalu.setConfig();');
    assert.match(missing.err, /"patch".*config_set/);
    const unknown = await session.evalAsync('return await window.__TEKO_IPC__.invoke("Config_get", {});');
    assert.ok(unknown.err, 'a wrongly cased name is refused');
    // Only the page's own bridge is answered: a message without its token, from the page itself or from a
    // same-origin frame inside it, is refused, and the bridge keeps working.
    const bare = (where) => `const w = ${where};
      try { return { reply: await w.webkit.messageHandlers.teko.postMessage(JSON.stringify({ cmd: "config_get", args: {} })) }; }
      catch (e) { return { refused: String(e && e.message !== undefined ? e.message : e) }; }`;
    assert.deepEqual(await session.evalAsync(bare('window')), { ok: { refused: 'mensaje no válido' } });
    const framed = await session.evalAsync(`const f = document.createElement("iframe"); document.body.append(f);
      try { ${bare('f.contentWindow')} } finally { f.remove(); }`);
    assert.deepEqual(framed, { ok: { refused: 'mensaje no válido' } });
    assert.deepEqual(await session.evalAsync('return (await window.dalu.getConfig()).desdeFuera;'), { ok: true });
    // Without a device link in this build the serial commands answer "no device".
    assert.deepEqual(await session.evalAsync('return [await window.dalu.sendCommand("PING"), await window.dalu.getStatus(), await window.dalu.sendBytes(new Uint8Array([1, 2]))];'),
      { ok: [false, 'searching', false] });
    await waitFor(() => updateChecks() > checksBefore, { what: 'the automatic update check' });
    await waitFor(async () => (await session.evalAsync('return (await window.dalu.updater.get()).status;')).ok === 'idle',
      { what: 'the automatic update check ended' });
    assert.deepEqual(await session.evalAsync('return await window.dalu.updater.get();'),
      { ok: { status: 'idle', version: '1.2.5', newVersion: null, percent: 0, error: null } });
    const pos = await session.evalAsync('return await window.dalu.getMousePosition();');
    assert.equal(typeof pos.ok.x, 'number');

    // An event from the backend reaches the page's listener.
    await session.exec('window.__seen = []; window.dalu.updater.onState((s) => window.__seen.push(s));');
    const [id] = await findWindows();
    process.kill(await windowPid(id), 'SIGUSR2');
    const seen = await waitFor(async () => { const s = await session.exec('return window.__seen;'); return s.length ? s : null; }, { what: 'event' });
    assert.equal(seen[0].status, 'idle');
    assert.equal(seen[0].version, '1.2.5');

    // Navigation away from the embedded interface is refused.
    await session.exec('location.href = "https://example.invalid/";');
    await sleep(700);
    assert.equal(await session.url(), 'teko://app/index.html');

    const png = Buffer.from(await session.screenshot(), 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    writeFileSync('/tmp/teko-fullstack-window.png', png);

    // The close button hides the window to the tray: the program goes on.
    await bus.wait((s) => s.get === 'IsStatusNotifierHostRegistered', 'the program asking for a tray host');
    const pid = await windowPid(id);
    // The page goes away with the window, so the script's own answer may not arrive.
    await session.exec('window.dalu.close(); return true;').catch(() => {});
    await waitFor(async () => (await findWindows()).length === 0, { what: 'window gone' });
    process.kill(pid, 0);  // still running
    // A launch brings it back.
    assert.equal((await run(tekoBinary, [], box.env)).code, 0);
    await waitFor(async () => (await findWindows()).length === 1, { what: 'window back' });
    process.kill(pid, 'SIGTERM');
  } finally {
    await session?.close();
    await bus.stop();
    box.cleanup();
  }
});

test('an automation session is accepted only with TEKO_AUTOMATION=1', async () => {
  const box = sandbox();
  try {
    await assert.rejects(openSession(box.env, [], { automation: false }));
    // The program the refused session started is still running on its own: end it.
    const [id] = await waitFor(async () => { const w = await findWindows(); return w.length ? w : null; }, { timeout: 60000, what: 'window' });
    process.kill(await windowPid(id), 'SIGTERM');
    await waitFor(async () => (await findWindows()).length === 0, { what: 'exit' });
  } finally {
    const left = (await Promise.all((await findWindows()).map(windowPid))).filter((pid) => pid > 0);
    await endProcesses(left);
    await windowsGone(left);
    box.cleanup();
  }
});

test('started hidden under automation, a session gets the window created for it', async () => {
  const box = sandbox();
  const session = await openSession(box.env, ['--hidden']);
  try {
    assert.equal(await session.title(), 'Teko');
    assert.equal(await session.exec('return typeof window.dalu.getConfig;'), 'function');
    const [id] = await findWindows();
    process.kill(await windowPid(id), 'SIGTERM');
  } finally {
    await session.close();
    box.cleanup();
  }
});
