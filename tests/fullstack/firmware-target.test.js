// Firmware updates act only on the device they are for, with the real program, a loopback release site
// (TEKO_TEST_ORIGIN) and both virtual devices: the wheel's update asked from the card, the wheel unplugged while
// its file downloads (the page falls back to the keyboard): the update stops and names the wheel, and the keyboard
// gets no "BOOTSEL". Then the keyboard left in its update mode by a copy cut short (its drive there, half a file
// on it, no keyboard on serial) is named by the card and finished with its own release, back at that version.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { sandbox, openSession, waitFor, pageActions } from './support/teko.js';
import { endFirmwareRun } from './support/firmware-run.js';
import { releaseSite, intelHex } from './support/release-site.js';
import { BootselKeyboard, BootselWheel, makeUf2 } from '../virtual-device/bootsel.js';
import { makeLinkDir } from '../virtual-device/pty.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const site = releaseSite();
const uf2 = makeUf2(randomBytes(5000));
const hex = intelHex([[0, randomBytes(64 * 128)]]);

let box;
let dir;
let keyboard;
let wheel;
let session;
let letDownloadEnd;

before(async () => {
  await site.listen();
  // The wheel's file comes in two pieces, the second when the test lets it.
  site.publish('/dl/rueda-1.3.hex', hex.text, 'application/octet-stream', { hold: new Promise((r) => { letDownloadEnd = r; }) });
  site.publish('/dl/dalu-4.37.uf2', uf2);
  site.publishJson('/descargas/releases.json', [
    { tag_name: 'fw-v4.37', assets: [site.asset('dalu-4.37.uf2', uf2)] },
    { tag_name: 'rueda-fw-v1.3', assets: [site.asset('rueda-1.3.hex', hex.text)] },
  ]);
  site.publishJson('/descargas/latest.json', { version: '0.0.0' });
  box = sandbox();
  dir = makeLinkDir();
  // The keyboard already runs 4.37: nothing installs itself on it.
  keyboard = new BootselKeyboard({ model: new KeyboardModel({ profiles: 2, fw: '4.37' }), dir, drive: join(box.root, 'RPI-RP2'), nextFw: '4.37' });
  // Without the "bootsel" flag the wheel is updated only from the card.
  wheel = new BootselWheel({ model: new KeyboardModel({ fw: '1.2', keys: 2, oleds: 0 }), dir });
  await keyboard.start();
  await wheel.start();
  Object.assign(box.env, {
    TEKO_TEST_ORIGIN: site.origin,
    TEKO_BOOTSEL_ROOTS: keyboard.drive,
    TEKO_SERIAL_PORTS: [keyboard.port.entry, ...wheel.entries()].join(';'),
  });
  session = await openSession(box.env);
});

after(async () => {
  letDownloadEnd?.();
  await endFirmwareRun({ session, keyboard, wheel, dir, box, site });
});

const firmware = () => session.evalAsync('return await window.dalu.firmware.get();').then((r) => r.ok);
const deviceInfo = () => session.evalAsync('return await window.dalu.getDeviceInfo();').then((r) => r.ok);
const ended = () => waitFor(async () => {
  const st = await firmware();
  return st?.status === 'done' || st?.status === 'error' ? st : null;
}, { timeout: 60000, what: 'the update to end' });

// Opens the settings view and waits until the firmware card's button reads `label`; runs `offered` (what the card
// says then), clicks it and accepts.
async function pressUpdate(label, offered = async () => {}) {
  const { exec, text, click } = pageActions(session);
  await waitFor(() => exec('return !document.getElementById("app-splash")'), { timeout: 30000, what: 'the start-up screen to go' });
  await waitFor(() => click('#btn-settings'), { timeout: 30000, what: 'the settings view' });
  await waitFor(async () => (await text('#fw-update-label')) === label &&
    exec('const b = document.getElementById("btn-fw-update"); b.scrollIntoView({ block: "center" }); return b.offsetParent !== null;'),
  { timeout: 30000, what: `the card offering "${label}"` });
  await offered(text);
  assert.equal(await click('#btn-fw-update'), true);
  await waitFor(() => click('.alert button.is-default'), { what: 'the confirmation' });
}

test('the wheel unplugged while its file downloads: the update stops naming the wheel, the keyboard gets no "BOOTSEL"', async () => {
  const wheelPort = join(dir, 'rueda');
  const keyboardPort = join(dir, 'teclado');
  await waitFor(async () => (await session.evalAsync('return await window.dalu.listDevices();')).ok?.some((d) => d.port === wheelPort),
    { timeout: 20000, what: 'the wheel listed' });
  await session.evalAsync(`return await window.dalu.selectDevice(${JSON.stringify(wheelPort)});`);
  await waitFor(async () => (await deviceInfo())?.port === wheelPort, { timeout: 20000, what: 'the wheel in use' });
  await pressUpdate('Actualizar a 1.3', async (text) => assert.equal(await text('#fw-title'), 'Firmware de la rueda'));
  await waitFor(() => site.requests.some((r) => r.path === '/dl/rueda-1.3.hex'), { timeout: 30000, what: 'the download to start' });
  assert.equal((await firmware()).status, 'downloading');
  await wheel.close();
  await waitFor(async () => (await deviceInfo())?.port === keyboardPort, { timeout: 30000, what: 'the page back on the keyboard' });
  letDownloadEnd();
  const st = await ended();
  assert.equal(st.status, 'error');
  assert.equal(st.error, `La rueda (${wheelPort}) se ha desconectado: la actualización se ha detenido sin tocar ningún otro aparato`);
  assert.equal(keyboard.entries, 0, 'the keyboard got "BOOTSEL"');
  assert.ok(!keyboard.driveShown());
  assert.equal((await deviceInfo())?.port, keyboardPort);
});

test('a keyboard left in its update mode, half a file on its drive, is named by the card and finished back at 4.37', async () => {
  const half = uf2.subarray(0, uf2.length >> 1);
  await keyboard.startInUpdateMode(half);
  await waitFor(async () => (await firmware())?.unidad === true, { timeout: 20000, what: 'the drive seen' });
  await pressUpdate('Terminar la actualización', async (text) => {
    assert.equal(await text('#fw-title'), 'Firmware del teclado');
    assert.equal(await text('#fw-status'), 'El teclado se quedó en modo de actualización: termina la actualización');
  });
  const st = await ended();
  assert.equal(st.status, 'done', st.error);
  assert.equal(keyboard.flashed.length, 1);
  assert.equal(keyboard.flashed[0].name, 'dalu-4.37.uf2');
  assert.ok(keyboard.flashed[0].bytes.equals(uf2), 'the whole file reached the drive');
  assert.equal(keyboard.entries, 0, 'nothing was sent to any device');
  await waitFor(async () => {
    const info = await deviceInfo();
    return info?.port === join(dir, 'teclado') && info.fw === '4.37';
  }, { timeout: 30000, what: 'the keyboard back at 4.37' });
});
