// Firmware and application updates with the real program, a loopback release site (TEKO_TEST_ORIGIN) and the
// virtual devices: the keyboard at 4.36 updates itself right after connecting through its BOOTSEL drive; the
// wheel's HEX goes into its serial bootloader and reads back identical, after a release whose published SHA-256
// differs was refused before anything was flashed; a badly signed program is refused, a good one waits at
// "downloaded" while the interface is busy, is installed when asked, and the program restarts as the new file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { arch } from 'node:os';
import { join } from 'node:path';
import { sandbox, openSession, waitFor, tekoBinary, repo, sleep } from './support/teko.js';
import { endFirmwareRun, signedProgram } from './support/firmware-run.js';
import { releaseSite, intelHex, sha256 } from './support/release-site.js';
import { BootselKeyboard, BootselWheel, makeUf2 } from '../virtual-device/bootsel.js';
import { makeLinkDir } from '../virtual-device/pty.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

// ------------------------------------------------------------------ the release site

const site = releaseSite();
const { publish, publishJson, asset } = site;

// ------------------------------------------------------------------ devices, program

let box;
let dir;
let keyboard;
let wheel;
let session;
let keyFile;
let program;
const uf2 = makeUf2(randomBytes(5000));
const newer = makeUf2(randomBytes(600));
const hex = intelHex([[0x0000, randomBytes(3000)], [0x1400, randomBytes(700)], [0x6f80, randomBytes(128)]], '\r\n');

before(async () => {
  await site.listen();
  publish('/dl/dalu-4.37.uf2', uf2);
  publish('/dl/dalu-4.38.uf2', newer);
  publish('/dl/rueda-1.3.hex', hex.text);
  // 4.38 is newer than this version may install (its compatibility table stops at 4.37).
  publishJson('/descargas/releases.json', [
    { tag_name: 'fw-v4.38', assets: [asset('dalu-4.38.uf2', newer)] },
    { tag_name: 'fw-v4.37', assets: [asset('dalu-4.37.uf2', uf2)] },
  ]);
  publishJson('/descargas/latest.json', { version: '0.0.0' });

  dir = makeLinkDir();
  box = sandbox();
  keyboard = new BootselKeyboard({ model: new KeyboardModel({ profiles: 2, fw: '4.36' }), dir, drive: join(box.root, 'RPI-RP2'), nextFw: '4.37' });
  wheel = new BootselWheel({ model: new KeyboardModel({ fw: '1.2', keys: 2, oleds: 0 }), dir });
  await keyboard.start();
  // The program under test is a copy: the application update replaces it.
  let signing;
  ({ program, keyFile, env: signing } = signedProgram(box));
  Object.assign(box.env, signing, {
    TEKO_TEST_ORIGIN: site.origin,
    TEKO_BOOTSEL_ROOTS: keyboard.drive,
    TEKO_SERIAL_PORTS: [keyboard.port.entry, ...wheel.entries()].join(';'),
  });
  session = await openSession(box.env, [], { binary: program });
  // Every firmware state the backend reports, from the start (the automatic update waits for the page's
  // compatibility table first).
  await session.exec('window.__fw = []; window.dalu.firmware.onState((s) => window.__fw.push(s.status)); return true;');
});

after(() => endFirmwareRun({ session, keyboard, wheel, dir, box, site }));

const firmwareState = () => session.evalAsync('return await window.dalu.firmware.get();').then((r) => r.ok);
const deviceInfo = () => session.evalAsync('return await window.dalu.getDeviceInfo();').then((r) => r.ok);

// Takes the device on `path` into use. The backend takes a device only once it has identified on its port: the
// choice is asked again until it is taken.
async function use(path, what) {
  await waitFor(async () => (await session.evalAsync(`return await window.dalu.selectDevice(${JSON.stringify(path)});`)).ok === true,
    { what: `${what} listed and chosen` });
  await waitFor(async () => (await deviceInfo())?.port === path, { what: `${what} in use` });
}

test('right after connecting, the keyboard at 4.36 updates itself to 4.37 through its BOOTSEL drive', async () => {
  const ended = await waitFor(async () => {
    const seen = await session.exec('return window.__fw;');
    return seen.includes('done') || seen.includes('error') ? seen : null;
  }, { timeout: 120000, what: 'the update to end' });
  const steps = ended.filter((s, i) => s !== ended[i - 1] && ['downloading', 'bootsel', 'flashing', 'done', 'error'].includes(s));
  assert.deepEqual(steps, ['downloading', 'bootsel', 'flashing', 'done']);
  assert.equal(keyboard.entries, 1);
  assert.equal(keyboard.flashed.length, 1);
  assert.equal(keyboard.flashed[0].name, 'dalu-4.37.uf2');
  assert.ok(keyboard.flashed[0].bytes.equals(uf2), 'the UF2 reached the drive whole');
  await waitFor(async () => (await deviceInfo())?.fw === '4.37', { timeout: 30000, what: 'the keyboard back at 4.37' });
  // The version the compatibility table is read for is the build's one version number.
  const built = /project\(teko VERSION ([0-9.]+)/.exec(readFileSync(join(repo, 'CMakeLists.txt'), 'utf8'))[1];
  assert.equal(await session.exec('return document.documentElement.dataset.version;'), built);
  assert.equal((await session.evalAsync('return await window.dalu.updater.get();')).ok.version, built);
});

test('the wheel: a release whose SHA-256 differs is refused before anything is flashed; the right one flashes and reads back', async () => {
  // Published before the wheel connects: the check after its connection finds it (a wheel without the
  // "bootsel" flag is never updated automatically).
  publishJson('/descargas/releases.json', [{ tag_name: 'rueda-fw-v1.3', assets: [asset('rueda-1.3.hex', hex.text, sha256('otra cosa'))] }]);
  await wheel.start();
  const path = join(dir, 'rueda');
  await use(path, 'the wheel');
  await waitFor(async () => (await firmwareState())?.latest?.version === '1.3', { timeout: 30000, what: 'the check after the connection' });

  const attempt = async () => {
    const checked = await session.evalAsync("return await window.dalu.firmware.check({ aparato: 'rueda', maxFw: null, currentFw: '1.2' });");
    assert.equal(checked.ok?.available, true, JSON.stringify(checked));
    assert.equal(checked.ok.latest.version, '1.3');
    return (await session.evalAsync("return await window.dalu.firmware.update({ aparato: 'rueda', viaBootsel: true });")).ok;
  };
  const refused = await attempt();
  assert.equal(refused.status, 'error');
  assert.equal(refused.error, 'La descarga no coincide con la publicada');
  assert.ok(!wheel.device.received.includes('BOOTSEL'));
  assert.equal(wheel.bootloaders.length, 0);

  publishJson('/descargas/releases.json', [{ tag_name: 'rueda-fw-v1.3', assets: [asset('rueda-1.3.hex', hex.text)] }]);
  const done = await attempt();
  assert.equal(done.status, 'done', JSON.stringify(done));
  assert.equal(wheel.bootloaders.length, 1);
  const peer = wheel.bootloaders[0];
  assert.ok(Buffer.from(peer.flash).equals(hex.image), 'the bootloader holds the HEX image');
  assert.equal(peer.commands[0], 'S');
  assert.ok(peer.commands.includes('g'), 'the image was read back');
  assert.equal(peer.commands.at(-1), 'E');
});

test('a badly signed program is refused; a good one waits while the interface is busy, installs when asked and the program restarts as it', async () => {
  const sign = (file) => {
    execFileSync('minisign', ['-S', '-s', keyFile, '-m', file], { stdio: 'ignore' });
    return readFileSync(`${file}.minisig`).toString('base64');
  };
  const marker = join(box.root, 'restarted');
  const next = Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${marker}'\n`);
  const good = join(box.root, 'next');
  writeFileSync(good, next);
  const other = join(box.root, 'other');
  writeFileSync(other, 'something else');
  publish('/dl/teko-1.3.0', next);
  const manifest = (signature) => ({ version: '1.3.0', [`linux-${arch() === 'x64' ? 'x86_64' : arch()}`]: { url: `${site.origin}/dl/teko-1.3.0`, signature } });
  const updaterState = () => session.evalAsync('return await window.dalu.updater.get();').then((r) => r.ok);

  publishJson('/descargas/latest.json', manifest(sign(other)));
  await session.evalAsync('window.dalu.updater.check(); return true;');
  await waitFor(async () => (await updaterState())?.status === 'error', { timeout: 30000, what: 'the refusal' });
  assert.match((await updaterState()).error, /la firma no es válida/);

  // The keyboard again, and unsaved drawing in the icon editor: the interface tells the backend it is busy.
  await use(keyboard.port.path, 'the keyboard');
  await session.exec(`const send = window.dalu.updater.ocupado.bind(window.dalu.updater);
    window.__busy = []; window.dalu.updater.ocupado = (v) => { window.__busy.push(v); return send(v); }; return true;`);
  await session.exec('const b = document.createElement("button"); b.setAttribute("data-goto", "view-oled"); document.body.append(b); b.click(); b.remove(); return true;');
  await waitFor(() => session.exec('return !!document.querySelector("[data-act=lib-pick][data-id=arrow-up]")'), { what: 'the icon library' });
  await session.exec('document.querySelector("[data-act=lib-pick][data-id=arrow-up]").click(); return true;');
  await waitFor(() => session.exec('return window.__busy.at(-1) === true'), { timeout: 10000, what: 'the busy signal' });

  publishJson('/descargas/latest.json', manifest(sign(good)));
  await session.evalAsync('window.dalu.updater.check(); return true;');
  await waitFor(async () => (await updaterState())?.status === 'downloaded', { timeout: 30000, what: 'the download' });
  await waitFor(() => session.exec('return document.querySelector("#btn-update .update-label")?.textContent === "Actualizar a 1.3.0"'), { what: 'the badge' });
  // The install gate looks at once and then every 3 s: a gate that let the update through would have
  // installed it within one period.
  await sleep(4000);
  assert.equal((await updaterState()).status, 'downloaded');
  assert.ok(readFileSync(program).equals(readFileSync(tekoBinary)), 'nothing installed while busy');
  assert.ok(!existsSync(marker));
  // The arguments the program runs with, which the new file must get again.
  const running = readdirSync('/proc').filter((p) => /^\d+$/.test(p)).find((p) => {
    try {
      return readlinkSync(`/proc/${p}/exe`) === program;
    } catch {
      return false;
    }
  });
  assert.ok(running, 'the program under test is running');
  const args = readFileSync(`/proc/${running}/cmdline`, 'utf8').split('\0').slice(1, -1);

  await session.evalAsync('window.dalu.updater.install(); return true;');
  await waitFor(() => existsSync(marker), { timeout: 30000, what: 'the new program to run' });
  assert.ok(readFileSync(program).equals(next), 'the program file is the new one');
  assert.deepEqual(readFileSync(marker, 'utf8').split('\n').slice(0, -1), [program, ...args]);
});
