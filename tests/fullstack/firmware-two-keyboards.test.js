// Firmware updates with two keyboards, each with its own update drive, through the real program, the loopback
// release site (TEKO_TEST_ORIGIN) and the virtual keyboards: the update picked for one keyboard names it at every
// step; a keyboard's update never writes a drive that was there before it restarted, nor one that cannot be told
// to be its own; "done" comes only once that keyboard reports the new version; a keyboard left in its update mode
// is named by the card beside the keyboard in use, the program running and after a restart, and finished on its
// own drive. The automatic update is off: every update here is asked for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, openSession, waitFor, pageActions, findWindows } from './support/teko.js';
import { endFirmwareRun } from './support/firmware-run.js';
import { releaseSite } from './support/release-site.js';
import { BootselKeyboard, makeUf2 } from '../virtual-device/bootsel.js';
import { makeLinkDir } from '../virtual-device/pty.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const site = releaseSite();
const uf2 = makeUf2(randomBytes(5000));
const half = uf2.subarray(0, uf2.length >> 1);

let box;
let dir;
let kb1;
let kb2;
let session;

before(async () => {
  await site.listen();
  site.publish('/dl/dalu-4.37.uf2', uf2);
  site.publishJson('/descargas/releases.json', [{ tag_name: 'fw-v4.37', assets: [site.asset('dalu-4.37.uf2', uf2)] }]);
  site.publishJson('/descargas/latest.json', { version: '0.0.0' });
  box = sandbox();
  dir = makeLinkDir();
  kb1 = new BootselKeyboard({ model: new KeyboardModel({ profiles: 2, fw: '4.36' }), serial: 'KB1', dir, name: 'teclado1', drive: join(box.root, 'RPI-RP2-1'), nextFw: '4.37' });
  kb2 = new BootselKeyboard({ model: new KeyboardModel({ profiles: 2, fw: '4.35' }), serial: 'KB2', dir, name: 'teclado2', drive: join(box.root, 'RPI-RP2-2'), nextFw: '4.37' });
  await kb1.start();
  await kb2.start();
  mkdirSync(box.dataDir, { recursive: true });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ autoFirmware: false }), { mode: 0o600 });
  Object.assign(box.env, {
    TEKO_TEST_ORIGIN: site.origin,
    TEKO_BOOTSEL_ROOTS: [kb1.drive, kb2.drive].join(':'),
    TEKO_SERIAL_PORTS: [kb1.port.entry, kb2.port.entry].join(';'),
  });
  session = await openSession(box.env);
});

after(async () => {
  await endFirmwareRun({ session, keyboard: kb1, wheel: kb2, dir, box, site });
});

const port1 = () => join(dir, 'teclado1');
const port2 = () => join(dir, 'teclado2');
const firmware = () => session.evalAsync('return await window.dalu.firmware.get();').then((r) => r.ok);
// The update's state once it has ended, done or failed.
const updateEnded = (what) => waitFor(async () => {
  const s = await firmware();
  return s?.status === 'done' || s?.status === 'error' ? s : null;
}, { timeout: 60000, what });
const listed = () => session.evalAsync('return await window.dalu.listDevices();').then((r) => r.ok ?? []);
const reports = async (port, fw) => (await listed()).some((d) => d.port === port && d.fw === fw);
const uf2sOn = (kb) => readdirSync(kb.drive).filter((f) => f.toLowerCase().endsWith('.uf2')).sort();

// The update for the keyboard on `port`, asked as the page asks it, after a check; answers its end.
async function updateThroughBridge(port, currentFw) {
  const check = await session.evalAsync(`return await window.dalu.firmware.check({ aparato: 'teclado', maxFw: null, currentFw: ${JSON.stringify(currentFw)} });`);
  assert.equal(check.ok?.latest?.version, '4.37', JSON.stringify(check));
  const r = await session.evalAsync(`return await window.dalu.firmware.update({ aparato: 'teclado', viaBootsel: true, puerto: ${JSON.stringify(port)} });`);
  return r.ok;
}

async function use(port) {
  await waitFor(async () => (await listed()).some((d) => d.port === port), { timeout: 30000, what: `${port} listed` });
  await session.evalAsync(`return await window.dalu.selectDevice(${JSON.stringify(port)});`);
  await waitFor(async () => (await session.evalAsync('return await window.dalu.getDeviceInfo();')).ok?.port === port,
    { timeout: 30000, what: `${port} in use` });
}

// The settings view open, its firmware card's button reading `label`.
async function cardOffers(label) {
  const { exec, click, text } = pageActions(session);
  await waitFor(() => exec('return !document.getElementById("app-splash")'), { timeout: 30000, what: 'the start-up screen to go' });
  await waitFor(() => click('#btn-settings'), { timeout: 30000, what: 'the settings view' });
  await waitFor(async () => (await text('#fw-update-label')) === label &&
    exec('const b = document.getElementById("btn-fw-update"); b.scrollIntoView({ block: "center" }); return b.offsetParent !== null;'),
  { timeout: 60000, what: `the card offering "${label}"` });
  return { exec, click, text };
}

test('the update picked for KB2 names KB2 in its question and while it waits for KB2 to restart, and ends with KB2 at 4.37', async () => {
  await use(port2());
  const { exec, click, text } = await cardOffers('Actualizar a 4.37');
  assert.equal(await text('#fw-title'), `Firmware del teclado (${port2()})`);
  // KB2 takes a while to show its drive: the wait is read meanwhile.
  let letDriveShow;
  kb2.holdDrive = new Promise((r) => { letDriveShow = r; });
  assert.equal(await click('#btn-fw-update'), true);
  await waitFor(() => exec('return document.querySelector(".alert")?.textContent ?? null;'), { what: 'the confirmation' });
  const question = await exec('return document.querySelector(".alert").textContent;');
  assert.ok(question.includes(`El teclado (${port2()}) dejará de funcionar durante la copia`), question);
  await waitFor(() => click('.alert button.is-default'), { what: 'the confirmation accepted' });
  await waitFor(async () => (await text('#fw-status')) === `Reiniciando el teclado (${port2()}) en modo de actualización…`,
    { timeout: 30000, what: 'the wait naming KB2' });
  kb2.holdDrive = null;
  letDriveShow();
  const st = await updateEnded('the update to end');
  assert.equal(st.status, 'done', st.error);
  assert.equal(kb2.flashed.length, 1);
  assert.equal(kb1.entries, 0);
  assert.ok(await reports(port2(), '4.37'), 'KB2 reports 4.37 by the time the update is done');
});

test('KB2 enters its update mode while KB1, told to restart, has not shown its drive: nothing is copied and the update says why', async () => {
  const kb2Flashed = kb2.flashed.length;
  const kb1Entries = kb1.entries;
  let letDriveShow;
  kb1.holdDrive = new Promise((r) => { letDriveShow = r; });
  await session.exec(`window.__kb1 = null; window.dalu.firmware.check({ aparato: 'teclado', maxFw: null, currentFw: '4.36' })
    .then(() => window.dalu.firmware.update({ aparato: 'teclado', viaBootsel: true, puerto: ${JSON.stringify(port1())} }))
    .then((s) => { window.__kb1 = s; }); return true;`);
  let st;
  try {
    await waitFor(async () => kb1.entries === kb1Entries + 1 && !(await listed()).some((d) => d.port === port1()), { timeout: 60000, what: 'KB1 off serial' });
    await kb2.startInUpdateMode();
    st = await waitFor(() => session.exec('return window.__kb1;'), { timeout: 60000, what: 'the update to end' });
  } finally {
    kb1.holdDrive = null;
    letDriveShow();
  }
  assert.equal(st.status, 'error');
  assert.equal(st.error, `Otro teclado (${port2()}) ha dejado la conexión a la vez y no se sabe cuál de ellos es la unidad que ha aparecido: la actualización se ha detenido sin copiar nada`);
  assert.deepEqual(uf2sOn(kb2), []);
  assert.equal(kb2.flashed.length, kb2Flashed);
  // Both keyboards back as they were: KB1 at 4.36, KB2 at 4.37.
  await waitFor(() => kb1.driveShown(), { timeout: 30000, what: 'KB1\'s drive' });
  await kb1.unplug();
  await kb2.unplug();
  await waitFor(async () => (await reports(port1(), '4.36')) && (await reports(port2(), '4.37')), { timeout: 60000, what: 'both keyboards back' });
});

test('KB1 left in its update mode with half a file: KB2\'s own updates never write KB1\'s drive; the card names KB1, running and after a restart, and finishes it', async () => {
  await use(port2());
  await kb1.startInUpdateMode(half);
  const kb2Flashed = kb2.flashed.length;
  const kb1Entries = kb1.entries;
  // KB2's "Reinstalar firmware", twice: each restarts KB2 and writes its own drive.
  for (const round of [1, 2]) {
    const st = await updateThroughBridge(port2(), '4.37');
    assert.equal(st.status, 'done', `${round}: ${st.error}`);
    assert.equal(kb2.flashed.length, kb2Flashed + round);
    assert.ok(kb2.flashed.at(-1).bytes.equals(uf2));
    assert.ok(await reports(port2(), '4.37'));
  }
  assert.equal(kb1.flashed.length, 0);
  assert.deepEqual(uf2sOn(kb1), ['cortado.uf2']);
  assert.ok(readFileSync(join(kb1.drive, 'cortado.uf2')).equals(half));
  const waiting = `El teclado (unidad ${kb1.drive}) se quedó en modo de actualización: termina la actualización`;
  await use(port2());
  let page = await cardOffers('Terminar la actualización');
  assert.equal(await page.text('#fw-status'), waiting);

  // After a restart, KB2 still in use.
  await session.close();
  await waitFor(async () => (await findWindows()).length === 0, { timeout: 15000, what: 'the window to close' });
  session = await openSession(box.env);
  await use(port2());
  page = await cardOffers('Terminar la actualización');
  assert.equal(await page.text('#fw-status'), waiting);
  assert.equal(await page.click('#btn-fw-update'), true);
  await waitFor(() => page.click('.alert button.is-default'), { what: 'the confirmation' });
  const st = await updateEnded('KB1 finished');
  assert.equal(st.status, 'done', st.error);
  assert.equal(kb1.flashed.length, 1);
  assert.ok(kb1.flashed[0].bytes.equals(uf2), 'the whole file reached KB1');
  assert.equal(kb1.entries, kb1Entries, 'KB1 was sent nothing');
  assert.ok(await reports(port1(), '4.37'));
});
