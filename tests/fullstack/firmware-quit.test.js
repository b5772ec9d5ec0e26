// A quit in the middle of a wheel flash, with the real program, a loopback release site and the virtual wheel
// (its bootloader slowed): SIGTERM (what a logout or a shutdown sends), SIGHUP, the display going and the
// session bus going after some pages are written let the flash run to its end, and only then does the program
// end. While the wheel is written a stand-in of
// logind on a private system bus is asked to hold shutdown and sleep back, and sees its descriptor closed when
// the write has ended; without logind the update runs all the same.
//
// The wheel updates itself right after connecting (its identification has the "bootsel" flag and 1.3 is
// published); nothing drives the window, so the program is started directly and its exit is seen as it is.
// Last, a wheel that a flash cut short left in its bootloader is written whole again from the firmware card, with
// no device connected or beside a keyboard in use, also when the flash was cut short by the program being killed
// outright.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startTeko, openSession, waitFor, findWindows, buildDir, pageActions, collectSerialEvents } from './support/teko.js';
import { releaseSite, intelHex } from './support/release-site.js';
import { startLogind } from './support/logind.js';
import { startDesktopBus } from './support/desktop-bus.js';
import { BootselWheel } from '../virtual-device/bootsel.js';
import { attachPty, makeLinkDir } from '../virtual-device/pty.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { virtualKeyboard, writeStartingConfig } from './support/devices.js';
import { waitUntilReady } from './support/keyboard.js';
import { endFirmwareRun } from './support/firmware-run.js';

const site = releaseSite();

// 64 pages, each written and read back through a bootloader that answers 40 ms late: some 10 s of flashing.
const hex = intelHex([[0, randomBytes(64 * 128)]]);
let box;
let dir;
let wheel;

before(async () => {
  await site.listen();
  site.publish('/dl/rueda-1.3.hex', hex.text);
  site.publishJson('/descargas/releases.json', [{ tag_name: 'rueda-fw-v1.3', assets: [site.asset('rueda-1.3.hex', hex.text)] }]);
  site.publishJson('/descargas/latest.json', { version: '0.0.0' });
  box = sandbox();
  dir = makeLinkDir();
  wheel = new BootselWheel({ model: new KeyboardModel({ fw: '1.2', keys: 2, oleds: 0 }), dir, bootloaderMs: 120000, answerDelayMs: 40, fields: { bootsel: '1' } });
  await wheel.start();
  Object.assign(box.env, { TEKO_TEST_ORIGIN: site.origin, TEKO_SERIAL_PORTS: wheel.entries().join(';') });
});

after(() => endFirmwareRun({ wheel, dir, box, site }));

const pagesWritten = (peer) => peer.commands.filter((c) => c === 'B').length;

// Starts the program, waits until the wheel's flash has written `pages` pages, sends `signal` (or runs
// `signal()`); answers what the program and the wheel went through.
async function quitDuringTheFlash(signal, env, pages = 10) {
  const flashes = wheel.bootloaders.length;
  const teko = startTeko({ ...box.env, ...env });
  let exitedAt = null;
  teko.exited.then(() => {
    exitedAt = Date.now();
  });
  try {
    const peer = await waitFor(() => {
      const p = wheel.bootloaders[flashes];
      return p && pagesWritten(p) >= pages ? p : null;
    }, { timeout: 90000, what: `${pages} pages written` });
    assert.ok(peer.flash[0] === 0xff && peer.flash[1] === 0xff, 'the first page is still blank');
    if (typeof signal === 'function') await signal();
    else teko.child.kill(signal);
    const { code, stderr } = await waitFor(() => exitedAt && teko.exited, { timeout: 60000, what: 'the program to exit' });
    if (!env.DISPLAY) await waitFor(async () => (await findWindows()).length === 0, { timeout: 15000, what: 'the window to go' });
    return { peer, code, stderr, exitedAt };
  } finally {
    if (exitedAt === null) teko.child.kill('SIGKILL');
  }
}

test('SIGTERM in the middle of a wheel flash lets it end, holding shutdown back through logind meanwhile, then exits', async () => {
  const logind = await startLogind();
  try {
    // What the bootloader had been told when the lock was asked for, and whether "E" had come when it went.
    let atInhibit = null;
    let leftAtRelease = null;
    let peerNow = null;
    logind.on((s) => {
      if (s.inhibit) atInhibit = [...(wheel.bootloaders.at(-1)?.commands ?? [])];
      if (s.released) leftAtRelease = peerNow?.left ?? null;
    });
    const flashes = wheel.bootloaders.length;
    waitFor(() => (peerNow = wheel.bootloaders[flashes]), { timeout: 90000 }).catch(() => {});
    const r = await quitDuringTheFlash('SIGTERM', logind.env);
    assert.equal(r.code, 0, r.stderr);
    assert.ok(r.peer.left, 'the bootloader was told "E"');
    assert.ok(Buffer.from(r.peer.flash).equals(hex.image), 'the wheel holds the whole new image');
    assert.ok(r.exitedAt >= r.peer.leftAt, 'the program ended after the flash');
    assert.match(r.stderr, /\[salida\] se espera a que termine la grabación del firmware/);

    const asked = logind.said.filter((s) => s.inhibit);
    assert.deepEqual(asked.map((s) => s.inhibit), [['shutdown:sleep', 'Teko', 'Se está grabando el firmware de la rueda', 'block']]);
    assert.ok(!atInhibit.includes('B'), `the lock is asked for before any page is written (${atInhibit.join('')})`);
    await logind.wait((s) => s.released === 1, 'the lock let go', 10000);
    assert.equal(leftAtRelease, true, 'the lock was let go after "E"');
    assert.doesNotMatch(r.stderr, /sin logind/);
  } finally {
    await logind.stop();
  }
});

test('SIGHUP in the middle of a wheel flash lets it end, then exits; without logind the update runs all the same', async () => {
  const r = await quitDuringTheFlash('SIGHUP', { DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(box.root, 'no-system-bus')}` });
  assert.equal(r.code, 0, r.stderr);
  assert.ok(r.peer.left, r.stderr);
  assert.ok(Buffer.from(r.peer.flash).equals(hex.image), 'the wheel holds the whole new image');
  assert.ok(r.exitedAt >= r.peer.leftAt);
  assert.equal(r.stderr.match(/\[firmware\] sin logind/g)?.length, 1, r.stderr);
});

// The session's end as the program sees it when nobody signals it: its display goes away. Nothing can run on
// without it, but the flash is let finish first.
test('the display going in the middle of a wheel flash lets it end before the program ends', async () => {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const gone = new Promise((resolve) => xvfb.once('exit', resolve));
  try {
    const display = await new Promise((resolve, reject) => {
      createInterface({ input: xvfb.stdout }).once('line', (line) => resolve(`:${line.trim()}`));
      xvfb.once('exit', () => reject(new Error('Xvfb ended')));
    });
    const r = await quitDuringTheFlash(async () => {
      xvfb.kill('SIGKILL');
      await gone;
    }, { DISPLAY: display, DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(box.root, 'no-system-bus')}` });
    assert.ok(r.peer.left, r.stderr);
    assert.ok(Buffer.from(r.peer.flash).equals(hex.image), 'the wheel holds the whole new image');
    assert.ok(r.exitedAt >= r.peer.leftAt);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /\[salida\] se ha perdido la conexión con la pantalla\n[^]*\[salida\] se espera a que termine la grabación del firmware/);
  } finally {
    xvfb.kill('SIGKILL');
    await gone;
  }
});

// The session bus going (the session's end) takes the same path as SIGTERM.
test('the session bus going in the middle of a wheel flash lets it end, then exits', async () => {
  const desktop = await startDesktopBus({ watcher: true, host: true });
  let stopped = false;
  try {
    const r = await quitDuringTheFlash(async () => {
      stopped = true;
      await desktop.stop();
    }, { ...desktop.env, DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(box.root, 'no-system-bus')}` });
    assert.equal(r.code, 0, r.stderr);
    assert.ok(r.peer.left, r.stderr);
    assert.ok(Buffer.from(r.peer.flash).equals(hex.image), 'the wheel holds the whole new image');
    assert.ok(r.exitedAt >= r.peer.leftAt);
  } finally {
    if (!stopped) await desktop.stop();
  }
});

// Finishes the update from the firmware card of `session`, as a user would with only the wheel's bootloader
// there; answers the state the update ended in.
async function finishFromTheCard(session, shotName) {
  const { exec, text, click } = pageActions(session);
  const firmware = () => session.evalAsync('return await window.dalu.firmware.get();').then((r) => r.ok);
  await waitFor(async () => (await firmware())?.bootloader === true, { timeout: 30000, what: 'the bootloader seen' });
  await waitFor(() => exec('return !document.getElementById("app-splash")'), { timeout: 30000, what: 'the start-up screen to go' });
  await waitFor(() => click('#btn-settings'), { timeout: 30000, what: 'the settings view' });
  await waitFor(async () => (await text('#fw-update-label')) === 'Terminar la actualización' &&
    exec('const b = document.getElementById("btn-fw-update"); b.scrollIntoView({ block: "center" }); return b.offsetParent !== null;'),
  { timeout: 20000, what: 'the card offering to finish' });
  assert.equal(await text('#fw-title'), 'Firmware de la rueda');
  if (process.env.TEKO_SHOTS) {
    mkdirSync(join(buildDir, 'screenshots'), { recursive: true });
    writeFileSync(join(buildDir, 'screenshots', shotName), Buffer.from(await session.screenshot(), 'base64'));
  }
  assert.notEqual((await firmware()).status, 'error');
  assert.equal(await click('#btn-fw-update'), true);
  await waitFor(() => click('.alert button.is-default'), { what: 'the confirmation' });
  return waitFor(async () => {
    const st = await firmware();
    return st?.status === 'done' || st?.status === 'error' ? st : null;
  }, { timeout: 60000, what: 'the update to end' });
}

// The wheel is itself again on `port`, its bootloader gone.
async function wheelBack(session, port) {
  await waitFor(async () => (await session.evalAsync('return await window.dalu.getDeviceInfo();')).ok?.port === port,
    { timeout: 30000, what: 'the wheel back' });
  await waitFor(async () => (await session.evalAsync('return await window.dalu.firmware.get();')).ok?.bootloader === false,
    { timeout: 20000, what: 'the bootloader gone' });
}

test('with only the wheel\'s bootloader there, the firmware card finishes the update', async () => {
  // Cut short: written from the last page down to page 20, the first pages still blank.
  const cut = Buffer.from(hex.image);
  cut.fill(0xff, 0, 20 * 128);
  const stranded = new BootselWheel({ model: new KeyboardModel({ fw: '1.2', keys: 2, oleds: 0 }), dir, name: 'rueda-b', bootName: 'cargador-b', bootloaderMs: 1000 });
  await stranded.startInBootloader(cut);
  const session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: stranded.entries().join(';') });
  try {
    const st = await finishFromTheCard(session, 'fullstack-firmware-stranded.png');
    assert.equal(st.status, 'done', st.error);
    const peer = stranded.bootloaders[0];
    assert.ok(peer.left);
    assert.ok(Buffer.from(peer.flash).equals(hex.image), 'the wheel holds the whole image');
    await wheelBack(session, join(dir, 'rueda-b'));
  } finally {
    await session.close();
    await stranded.close();
  }
});

// A keyboard connected beside the wheel's bootloader takes nothing away from it: the firmware card offers to
// finish the wheel, the wheel's bootloader is written while the keyboard stays the device in use, its link never
// dropped, and the keyboard answers the page afterwards.
test('with a keyboard connected beside the wheel\'s bootloader, the firmware card finishes the wheel and the keyboard stays usable', async () => {
  const cut = Buffer.from(hex.image);
  cut.fill(0xff, 0, 20 * 128);
  const stranded = new BootselWheel({ model: new KeyboardModel({ fw: '1.2', keys: 2, oleds: 0 }), dir, name: 'rueda-d', bootName: 'cargador-d', bootloaderMs: 1000 });
  await stranded.startInBootloader(cut);
  const keyboard = virtualKeyboard('KB1');
  const kb = await attachPty(keyboard, { dir, name: 'teclado-d' });
  // A data folder of its own, knowing the keyboard as the one to use.
  const own = sandbox();
  writeStartingConfig(own, { tecladoDeLasMacros: 'KB1' });
  const session = await openSession({ ...own.env, TEKO_TEST_ORIGIN: site.origin, TEKO_SERIAL_PORTS: [kb.entry, ...stranded.entries()].join(';') });
  try {
    await waitUntilReady(session);
    const events = await collectSerialEvents(session);
    const st = await finishFromTheCard(session, 'fullstack-firmware-stranded-beside-keyboard.png');
    assert.equal(st.status, 'done', st.error);
    const peer = stranded.bootloaders[0];
    assert.ok(peer.left);
    assert.ok(Buffer.from(peer.flash).equals(hex.image), 'the wheel holds the whole image');
    // The wheel back on its own port, listed beside the keyboard, which stays the one in use.
    await waitFor(async () => (await session.evalAsync('return await window.dalu.firmware.get();')).ok?.bootloader === false,
      { timeout: 20000, what: 'the bootloader gone' });
    await waitFor(() => session.exec(`return [...document.querySelectorAll('#teclados-list .s-row-label')]
        .some((l) => l.textContent.includes(${JSON.stringify(join(dir, 'rueda-d'))}));`), { timeout: 30000, what: 'the wheel listed again' });
    assert.equal((await session.evalAsync('return await window.dalu.getDeviceInfo();')).ok?.port, kb.path);
    assert.deepEqual((await events.read()).filter((e) => e.event === 'serial:disconnected'), [], 'the keyboard\'s link never dropped');
    const echo = `ECO:tras la rueda ${Date.now()}`;
    assert.deepEqual(await session.evalAsync(`await new Promise((resolve, reject) => {
        window.dalu.onData((line) => { if (line === ${JSON.stringify(echo.replace('ECO:', 'ECO:OK:'))}) resolve(); });
        window.dalu.sendCommand(${JSON.stringify(echo)}).then((ok) => { if (!ok) reject(new Error('not sent')); }, reject);
      }); return true;`), { ok: true }, 'the keyboard answers the page');
    assert.equal(await session.exec('return document.querySelector("#connection-status-badge .status-text")?.textContent'), 'Conectado');
  } finally {
    await session.close();
    await kb.close();
    await stranded.close();
    own.cleanup();
  }
});

// The program killed outright in the middle of a flash never reads the bootloader's answer to its last command:
// that byte waits in the terminal, and the next start's update must not take it for the start of the
// bootloader's identification.
test('a wheel flash cut short by SIGKILL is finished from the firmware card at the next start', async () => {
  const killed = new BootselWheel({ model: new KeyboardModel({ fw: '1.2', keys: 2, oleds: 0 }), dir, name: 'rueda-c', bootName: 'cargador-c',
    bootloaderMs: 120000, answerDelayMs: 40, fields: { bootsel: '1' } });
  await killed.start();
  const env = { ...box.env, TEKO_SERIAL_PORTS: killed.entries().join(';') };
  const teko = startTeko(env);
  let session = null;
  try {
    // Killed the moment the bootloader takes a command from the tenth page on: its answer leaves 40 ms later,
    // with nobody left to read it.
    const peer = await waitFor(() => killed.bootloaders[0], { timeout: 90000, what: 'the wheel in its bootloader' });
    const feed = peer.feed;
    let killedAt = null;
    peer.feed = (bytes) => {
      const answer = feed(bytes);
      if (killedAt === null && answer.length > 0 && pagesWritten(peer) >= 10) {
        teko.child.kill('SIGKILL');
        killedAt = peer.commands.length;
      }
      return answer;
    };
    const { signal } = await waitFor(() => killedAt !== null && teko.exited, { timeout: 90000, what: 'the program killed in the flash' });
    assert.equal(signal, 'SIGKILL');
    assert.equal(peer.commands.length, killedAt, 'nothing came after the kill');
    assert.ok(!peer.left && peer.flash[0] === 0xff && peer.flash[1] === 0xff, 'the first page is still blank');

    session = await openSession(env);
    const st = await finishFromTheCard(session, 'fullstack-firmware-killed.png');
    assert.equal(st.status, 'done', st.error);
    assert.equal(killed.bootloaders.length, 1, 'the same bootloader all along');
    assert.ok(peer.left);
    assert.ok(Buffer.from(peer.flash).equals(hex.image), 'the wheel holds the whole image');
    await wheelBack(session, join(dir, 'rueda-c'));
  } finally {
    if (teko.child.exitCode === null && teko.child.signalCode === null) teko.child.kill('SIGKILL');
    await session?.close();
    await killed.close();
  }
});
