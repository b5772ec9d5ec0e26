// Firmware updates with both devices connected, through the real program, the loopback release site
// (TEKO_TEST_ORIGIN) and the virtual devices: a keyboard whose BOOTSEL drive is too small for the file ends in
// an error, even when the drive then goes away; a slow wheel flash is left alone by the fallback connection,
// the check after it, a keyboard update asked for and an application update waiting at the gate, which is
// let through only once the wheel is done; a wheel update asked for while the application writes its new
// version is refused, and the program restarts into that version.
//
// The small drive is a tmpfs of 64 KiB, mounted by this test (it runs as root in CI); the install is held at
// the opening of its new file through fanotify (root too).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, rmdirSync, statfsSync, writeFileSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { arch } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sandbox, openSession, waitFor, tekoBinary } from './support/teko.js';
import { endFirmwareRun, signedProgram } from './support/firmware-run.js';
import { releaseSite, intelHex } from './support/release-site.js';
import { BootselKeyboard, BootselWheel, makeUf2 } from '../virtual-device/bootsel.js';
import { makeLinkDir } from '../virtual-device/pty.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const isRoot = process.getuid?.() === 0;

// ------------------------------------------------------------------ the release site

const site = releaseSite();
const { publish, publishJson, asset, requests } = site;

// ------------------------------------------------------------------ devices, program

let box;
let dir;
let small;
let keyboard;
let wheel;
let session;
let program;
let keyFile;
let holder;
const uf2 = makeUf2(randomBytes(100 * 1024)); // 200 KiB: more than the drive holds
// The wheel's whole flash, 224 pages, each written and read back through a bootloader that answers 40 ms
// late: some 36 s.
const hex = intelHex([[0, randomBytes(224 * 128)]]);

before(async () => {
  await site.listen();
  publish('/dl/dalu-4.37.uf2', uf2);
  publish('/dl/rueda-1.3.hex', hex.text);
  publishJson('/descargas/releases.json', [
    { tag_name: 'fw-v4.37', assets: [asset('dalu-4.37.uf2', uf2)] },
    { tag_name: 'rueda-fw-v1.3', assets: [asset('rueda-1.3.hex', hex.text)] },
  ]);
  publishJson('/descargas/latest.json', { version: '0.0.0' });

  box = sandbox();
  dir = makeLinkDir();
  if (isRoot) {
    small = join(box.root, 'small');
    mkdirSync(small);
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k,mode=0755', 'tmpfs', small]);
  }
  keyboard = new BootselKeyboard({ model: new KeyboardModel({ profiles: 2, fw: '4.36' }), dir, drive: join(small ?? box.root, 'RPI-RP2'), nextFw: '4.37' });
  wheel = new BootselWheel({ model: new KeyboardModel({ fw: '1.2', keys: 2, oleds: 0 }), dir, bootloaderMs: 120000, answerDelayMs: 40 });
  // The program under test is a copy: the application update replaces it.
  let signing;
  ({ program, keyFile, env: signing } = signedProgram(box));
  Object.assign(box.env, signing, {
    TEKO_TEST_ORIGIN: site.origin,
    TEKO_BOOTSEL_ROOTS: keyboard.drive,
    TEKO_SERIAL_PORTS: [`${join(dir, 'teclado')}=cafe:4004:KB1`, ...wheel.entries()].join(';'),
  });
});

after(async () => {
  holder?.kill();
  const unmount = () => {
    try {
      if (small) execFileSync('umount', [small]);
    } catch {
      // already gone
    }
  };
  await endFirmwareRun({ session, keyboard, wheel, dir, unmount, box, site });
});

const firmwareState = () => session.evalAsync('return await window.dalu.firmware.get();').then((r) => r.ok);
const deviceInfo = () => session.evalAsync('return await window.dalu.getDeviceInfo();').then((r) => r.ok);
const fwSeen = () => session.exec('return window.__fw;');

test('a keyboard update that does not fit on its drive ends in an error, even when the drive then goes away', { skip: !isRoot && 'mounting the small drive needs root' }, async () => {
  await keyboard.start();
  session = await openSession(box.env, [], { binary: program });
  await session.exec('window.__fw = []; window.dalu.firmware.onState((s) => window.__fw.push({ status: s.status, error: s.error, at: Date.now() })); return true;');
  // Right after the connection the automatic update installs 4.37. Once the drive is full, it goes away
  // (the keyboard unplugged), as a keyboard that restarts would make it.
  await waitFor(() => existsSync(keyboard.drive) && readdirSync(keyboard.drive).some((f) => f.endsWith('.uf2')) &&
    statfsSync(small).bavail === 0, { timeout: 120000, what: 'the copy filling the drive' });
  await keyboard.unplug();
  await waitFor(async () => (await fwSeen()).some((s) => s.status === 'done' || s.status === 'error'), { timeout: 30000, what: 'the update to end' });
  const seen = await fwSeen();
  assert.ok(!seen.some((s) => s.status === 'done'), JSON.stringify(seen));
  assert.equal(seen.at(-1).status, 'error');
  assert.equal(seen.at(-1).error, 'El firmware no cabe en la unidad del teclado: vuelve a intentarlo');
  assert.equal(keyboard.flashed.length, 0);
  await waitFor(async () => (await deviceInfo())?.fw === '4.36', { timeout: 30000, what: 'the keyboard back at 4.36' });
});

test('a slow wheel flash: the fallback connection, a check, a keyboard update and a waiting application update leave it alone', { skip: !isRoot && 'the first test needs root' }, async () => {
  const kbEntries = keyboard.entries;
  const fwFrom = (await fwSeen()).length;
  await wheel.start();
  const path = join(dir, 'rueda');
  await waitFor(async () => (await session.evalAsync('return await window.dalu.listDevices();')).ok?.some((d) => d.port === path),
    { timeout: 20000, what: 'the wheel listed' });
  await session.evalAsync(`return await window.dalu.selectDevice(${JSON.stringify(path)});`);
  await waitFor(async () => (await deviceInfo())?.port === path, { timeout: 20000, what: 'the wheel selected' });
  await waitFor(async () => (await firmwareState())?.latest?.version === '1.3', { timeout: 120000, what: 'the check after the connection' });

  // The application's new version. A folder where the updater stages the new file makes its install fail:
  // the attempt shows as an "error" of the application updater, at the time the gate let it through, and
  // the program goes on running for the test to read.
  const next = Buffer.from('#!/bin/sh\nexit 0\n');
  const nextFile = join(box.root, 'next');
  writeFileSync(nextFile, next);
  execFileSync('minisign', ['-S', '-s', keyFile, '-m', nextFile], { stdio: 'ignore' });
  mkdirSync(`${program}.nuevo`);
  publish('/dl/teko-9.0.0', next);
  publishJson('/descargas/latest.json', {
    version: '9.0.0',
    [`linux-${arch() === 'x64' ? 'x86_64' : arch()}`]: { url: `${site.origin}/dl/teko-9.0.0`, signature: readFileSync(`${nextFile}.minisig`).toString('base64') },
  });
  await session.exec('window.__upd = []; window.dalu.updater.onState((s) => window.__upd.push({ status: s.status, error: s.error, at: Date.now() })); return true;');

  await session.exec("window.__wheel = window.dalu.firmware.update({ aparato: 'rueda', viaBootsel: false }).then((s) => { window.__wheelEnd = s; }); return true;");
  await waitFor(async () => (await fwSeen()).some((s) => s.status === 'flashing'), { timeout: 30000, what: 'the wheel being written' });
  const flashingAt = Date.now();

  // An application update found now waits at the gate for the firmware.
  await session.evalAsync('window.dalu.updater.check(); return true;');
  await waitFor(async () => (await session.evalAsync('return await window.dalu.updater.get();')).ok?.status === 'downloaded',
    { timeout: 30000, what: 'the application update downloaded' });

  // The wheel is in its bootloader: the link falls back to the keyboard, and the page checks it.
  await waitFor(async () => (await deviceInfo())?.port === join(dir, 'teclado'), { timeout: 20000, what: 'the fallback to the keyboard' });
  // The settings card names the update under way, not the keyboard now connected.
  await session.exec('const b = document.createElement("button"); b.setAttribute("data-goto", "view-settings"); document.body.append(b); b.click(); b.remove(); return true;');
  await waitFor(() => session.exec('return /no desconectes la rueda$/.test(document.getElementById("fw-status")?.textContent ?? "")'),
    { timeout: 20000, what: 'the card showing the wheel being written' });

  const checked = (await session.evalAsync("return await window.dalu.firmware.check({ aparato: 'teclado', maxFw: '4.37', currentFw: '4.36' });")).ok;
  assert.equal(checked.status, 'flashing', JSON.stringify(checked));
  assert.equal(checked.latest.version, '1.3');
  const asked = (await session.evalAsync("return await window.dalu.firmware.update({ aparato: 'teclado', viaBootsel: true });")).ok;
  assert.equal(asked.status, 'flashing', JSON.stringify(asked));

  await waitFor(() => session.exec('return window.__wheelEnd ?? null;'), { timeout: 120000, what: 'the wheel update to end' });
  const end = await session.exec('return window.__wheelEnd;');
  assert.equal(end.status, 'done', JSON.stringify(end));
  const fw = (await fwSeen()).slice(fwFrom);
  const statuses = fw.map((s) => s.status);
  const during = statuses.slice(statuses.indexOf('flashing'), statuses.indexOf('done') + 1);
  assert.deepEqual([...new Set(during)], ['flashing', 'done'], JSON.stringify(statuses));
  assert.equal(wheel.bootloaders.length, 1);
  const peer = wheel.bootloaders[0];
  assert.ok(Buffer.from(peer.flash).equals(hex.image), 'the bootloader holds the HEX image');
  assert.equal(peer.commands.at(-1), 'E');
  // Nothing else ran meanwhile: no BOOTSEL for the keyboard, no keyboard file fetched.
  assert.equal(keyboard.entries, kbEntries);
  assert.ok(!requests.some((r) => r.path === '/dl/dalu-4.37.uf2' && r.at >= flashingAt));

  // The gate opened only once the wheel was done; the program did not restart.
  await waitFor(() => session.exec('return window.__upd.some((s) => s.status === "error");'), { timeout: 30000, what: 'the install attempt' });
  const upd = await session.exec('return window.__upd;');
  const attempt = upd.find((s) => s.status === 'error');
  assert.equal(attempt.error, 'No se pudo instalar la versión 9.0.0: no se pudo preparar la actualización: ya hay algo con ese nombre');
  const doneAt = fw.find((s) => s.status === 'done').at;
  assert.ok(attempt.at >= doneAt, `install tried ${doneAt - attempt.at} ms before the wheel was done`);
  assert.ok(readFileSync(program).equals(readFileSync(tekoBinary)), 'the program file is unchanged');
});

// A helper that holds the program's first open of `name` in `folder` until `release` is called; its lines
// ("ready", "held", "released") come as they are printed.
async function holdOpen(folder, name) {
  const script = join(dirname(fileURLToPath(import.meta.url)), 'support', 'hold_open.py');
  const child = spawn('python3', [script, folder, name], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  await waitFor(() => lines.includes('ready'), { timeout: 20000, what: 'the open watcher' });
  return { lines, kill: () => child.kill(), release: () => child.stdin.write('go\n') };
}

test('a wheel update asked for while the new version is written is refused; the program restarts into it', { skip: !isRoot && 'the hold on the install and the first test need root' }, async () => {
  // Only an update asked for could touch the wheel: the automatic one is turned off on the card.
  await session.exec('const b = document.getElementById("btn-fw-auto"); if (b.classList.contains("on")) b.click(); return true;');
  assert.equal(await session.exec('return document.getElementById("btn-fw-auto").classList.contains("on");'), false);
  const fwFrom = (await fwSeen()).length;
  const path = join(dir, 'rueda');
  await waitFor(async () => (await session.evalAsync('return await window.dalu.listDevices();')).ok?.some((d) => d.port === path),
    { timeout: 30000, what: 'the wheel listed again' });
  await session.evalAsync(`return await window.dalu.selectDevice(${JSON.stringify(path)});`);
  await waitFor(async () => (await deviceInfo())?.port === path, { timeout: 20000, what: 'the wheel selected' });
  // A check names the wheel's release: an update asked for now would write it.
  const checked = (await session.evalAsync("return await window.dalu.firmware.check({ aparato: 'rueda', currentFw: '1.2' });")).ok;
  assert.equal(checked.latest.asset.name, 'rueda-1.3.hex', JSON.stringify(checked));
  const bootloaders = wheel.bootloaders.length;

  // The application's next version: a script that notes it was started, at the program's place.
  const started = join(box.root, 'started');
  const next = Buffer.from(`#!/bin/sh\necho "$0" > '${started}'\n`);
  const nextFile = join(box.root, 'next2');
  writeFileSync(nextFile, next);
  execFileSync('minisign', ['-S', '-s', keyFile, '-m', nextFile], { stdio: 'ignore' });
  publish('/dl/teko-9.0.1', next);
  publishJson('/descargas/latest.json', {
    version: '9.0.1',
    [`linux-${arch() === 'x64' ? 'x86_64' : arch()}`]: { url: `${site.origin}/dl/teko-9.0.1`, signature: readFileSync(`${nextFile}.minisig`).toString('base64') },
  });
  rmdirSync(`${program}.nuevo`);
  holder = await holdOpen(box.root, 'teko.nuevo');
  await session.evalAsync('window.dalu.updater.check(); return true;');
  // The gate opened and the new file is being written: the program waits in its open.
  await waitFor(() => holder.lines.includes('held'), { timeout: 60000, what: 'the install writing the new version' });
  const heldAt = Date.now();

  await session.exec("window.dalu.firmware.update({ aparato: 'rueda', viaBootsel: true }).then((s) => { window.__refused = s; }); return true;");
  await waitFor(() => session.exec('return window.__refused ?? null;'), { timeout: 20000, what: 'the answer to the wheel update' });
  const refused = await session.exec('return window.__refused;');
  const text = 'Se está instalando la nueva versión de Teko y el programa va a reiniciarse: actualiza el firmware cuando vuelva a abrirse';
  assert.equal(refused.status, 'error', JSON.stringify(refused));
  assert.equal(refused.error, text);
  await waitFor(() => session.exec(`return document.getElementById("fw-status")?.textContent === ${JSON.stringify(`Error: ${text}`)};`),
    { timeout: 20000, what: 'the card saying the program is being updated' });
  // The wheel was left alone: no update step, no bootloader, no firmware fetched.
  const during = (await fwSeen()).slice(fwFrom).map((s) => s.status);
  assert.ok(!during.some((s) => ['downloading', 'bootsel', 'flashing'].includes(s)), JSON.stringify(during));
  assert.equal(wheel.bootloaders.length, bootloaders);
  assert.ok(!requests.some((r) => r.path === '/dl/rueda-1.3.hex' && r.at >= heldAt));

  // Let the install go on: the program restarts as its new version.
  holder.release();
  await waitFor(() => existsSync(started), { timeout: 60000, what: 'the new version started' });
  assert.equal(readFileSync(started, 'utf8').trim(), realpathSync(program));
  assert.ok(readFileSync(program).equals(next), 'the program file is the new version');
  assert.equal(wheel.bootloaders.length, bootloaders);
});
