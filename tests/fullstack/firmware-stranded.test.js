// Keyboards left in their update mode, through the real program, the loopback release site (TEKO_TEST_ORIGIN)
// and the virtual keyboards with their own update drives: every keyboard waiting is named, the card's "Terminar la
// actualización" finishes each on its own (looking its release up first when none is known, and saying how to go
// on when none can be reached), an install is judged only against the keyboard it was for, and an update begun
// with two keyboards known names its keyboard at every step. The automatic update is off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, openSession, waitFor, pageActions, recordToasts, findWindows } from './support/teko.js';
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
  site.publishJson('/descargas/latest.json', { version: '0.0.0' });
  // The release listing is published by the first test, once it has seen the card with none reachable.
  box = sandbox();
  dir = makeLinkDir();
  kb1 = new BootselKeyboard({ model: new KeyboardModel({ profiles: 2, fw: '4.36' }), serial: 'KB1', dir, name: 'teclado1', drive: join(box.root, 'RPI-RP2-1'), nextFw: '4.37' });
  kb2 = new BootselKeyboard({ model: new KeyboardModel({ profiles: 2, fw: '4.35' }), serial: 'KB2', dir, name: 'teclado2', drive: join(box.root, 'RPI-RP2-2'), nextFw: '4.37' });
  await kb1.start();
  await kb2.start();
  // Both left in their update mode with half an image by a program killed mid-copy.
  await kb1.startInUpdateMode(half);
  await kb2.startInUpdateMode(half);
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
const updateEnded = (what) => waitFor(async () => {
  const s = await firmware();
  return s?.status === 'done' || s?.status === 'error' ? s : null;
}, { timeout: 60000, what });
const listed = () => session.evalAsync('return await window.dalu.listDevices();').then((r) => r.ok ?? []);
const reports = async (port, fw) => (await listed()).some((d) => d.port === port && d.fw === fw);

async function settingsOpen() {
  const page = pageActions(session);
  await waitFor(() => page.exec('return !document.getElementById("app-splash")'), { timeout: 30000, what: 'the start-up screen to go' });
  await waitFor(() => page.click('#btn-settings'), { timeout: 30000, what: 'the settings view' });
  return page;
}

// The card's button reading `label`, and the status then.
async function cardOffers(page, label, statusIs = () => true) {
  await waitFor(async () => (await page.text('#fw-update-label')) === label && statusIs(await page.text('#fw-status')) &&
    page.exec('const b = document.getElementById("btn-fw-update"); b.scrollIntoView({ block: "center" }); return b.offsetParent !== null;'),
  { timeout: 60000, what: `the card offering "${label}"`, seen: async () => page.text('#fw-status') });
  return page.text('#fw-status');
}

// Presses the card's button and accepts its question; answers the question's text.
async function pressAndAccept(page) {
  assert.equal(await page.click('#btn-fw-update'), true);
  const question = await waitFor(() => page.exec('return document.querySelector(".alert")?.textContent ?? null;'), { what: 'the confirmation' });
  await waitFor(() => page.click('.alert button.is-default'), { what: 'the confirmation accepted' });
  return question;
}

async function use(port) {
  await waitFor(async () => (await listed()).some((d) => d.port === port), { timeout: 30000, what: `${port} listed` });
  await session.evalAsync(`return await window.dalu.selectDevice(${JSON.stringify(port)});`);
  await waitFor(async () => (await session.evalAsync('return await window.dalu.getDeviceInfo();')).ok?.port === port,
    { timeout: 30000, what: `${port} in use` });
}

test('two keyboards stranded at start: both named; "Terminar la actualización" says how to go on with no release reachable, then finds it and finishes each on its own drive', async () => {
  const page = await settingsOpen();
  const toasts = await recordToasts(session);
  const drives = [kb1, kb2];
  await cardOffers(page, 'Terminar la actualización');

  // No release can be reached: said, with the way on; nothing asked, nothing copied.
  assert.equal(await page.click('#btn-fw-update'), true);
  const told = await waitFor(async () => (await toasts()).find((t) => t.startsWith('No se pudo buscar el firmware')) ??
    page.exec('return document.querySelector(".alert")?.textContent ?? null;'), { what: 'the failed look-up told' });
  assert.ok(told.startsWith('No se pudo buscar el firmware'), `asked instead: ${told}`);
  assert.ok(told.includes('sigue en modo de actualización'), told);
  assert.ok(told.includes('vuelve a pulsar «Terminar la actualización»'), told);
  assert.equal(kb1.flashed.length + kb2.flashed.length, 0);

  // Both keyboards named: the one the card offers to finish, and the other that waits.
  const status = await cardOffers(page, 'Terminar la actualización', (s) => /También espera/.test(s ?? ''));
  const first = drives.find((kb) => status.startsWith(`El teclado (unidad ${kb.drive}) se quedó en modo de actualización`));
  assert.ok(first, status);
  const second = first === kb1 ? kb2 : kb1;
  assert.ok(told.includes(`El teclado (unidad ${first.drive}) sigue en modo de actualización`), told);
  assert.ok(status.startsWith(`El teclado (unidad ${first.drive}) se quedó en modo de actualización: termina la actualización. También espera el teclado (unidad ${second.drive})`), status);

  // Published now: the same button looks it up, asks with its version and finishes the first keyboard alone.
  site.publishJson('/descargas/releases.json', [{ tag_name: 'fw-v4.37', assets: [site.asset('dalu-4.37.uf2', uf2)] }]);
  await cardOffers(page, 'Terminar la actualización');
  assert.ok((await pressAndAccept(page)).includes('¿Actualizar a la 4.37?'));
  let st = await updateEnded('the first keyboard finished');
  assert.equal(st.status, 'done', st.error);
  assert.equal(first.flashed.length, 1);
  assert.ok(first.flashed[0].bytes.equals(uf2));
  assert.equal(second.flashed.length, 0);

  // The other one is named next, and finished by its own button.
  const next = await cardOffers(page, 'Terminar la actualización', (s) => (s ?? '').includes(second.drive));
  assert.ok(!next.includes('También espera'), next);
  assert.ok((await pressAndAccept(page)).includes('¿Actualizar a la 4.37?'));
  st = await updateEnded('the second keyboard finished');
  assert.equal(st.status, 'done', st.error);
  assert.equal(second.flashed.length, 1);
  assert.ok(second.flashed[0].bytes.equals(uf2));
  await waitFor(async () => (await reports(port1(), '4.37')) && (await reports(port2(), '4.37')), { timeout: 30000, what: 'both keyboards at 4.37' });
});

test('KB1 finished from the card beside KB2 at 4.35: KB2 is offered 4.37, never told it kept 4.35; KB2\'s own update names KB2 while it is off the link', async () => {
  site.publishJson('/descargas/releases.json', [{ tag_name: 'fw-v4.37', assets: [site.asset('dalu-4.37.uf2', uf2)] }]);
  // KB2 back at 4.35 (as it was before this program's run installed anything on it) and in use; KB1 stranded
  // again; the program started anew.
  await session.close();
  await waitFor(async () => (await findWindows()).length === 0, { timeout: 15000, what: 'the window to close' });
  const kb1Flashed = kb1.flashed.length;
  await kb2.startInUpdateMode();
  kb2.model.options.fw = '4.35';
  await kb2.unplug();
  await kb1.startInUpdateMode(half);
  session = await openSession(box.env);
  await waitFor(async () => reports(port2(), '4.35'), { timeout: 30000, what: 'KB2 at 4.35' });
  await use(port2());
  const page = await settingsOpen();
  await cardOffers(page, 'Terminar la actualización', (s) => (s ?? '').includes(kb1.drive));
  await pressAndAccept(page);
  const st = await updateEnded('KB1 finished');
  assert.equal(st.status, 'done', st.error);
  assert.equal(kb1.flashed.length, kb1Flashed + 1);
  const offer = await cardOffers(page, 'Actualizar a 4.37', (s) => s === 'Disponible la 4.37' || /^Se instaló/.test(s ?? ''));
  assert.equal(offer, 'Disponible la 4.37');
  // The backend tells the port KB1 came back on.
  assert.equal(st.puerto, port1());

  // KB2's update, both keyboards listed: KB2's drive is slow to show, KB2 off the link meanwhile.
  await session.exec(`window.__fwTexts = [];
    new MutationObserver(() => window.__fwTexts.push(document.getElementById('fw-status').textContent))
      .observe(document.getElementById('fw-status'), { childList: true, characterData: true, subtree: true });
    return true;`);
  let letDriveShow;
  kb2.holdDrive = new Promise((r) => { letDriveShow = r; });
  try {
    await pressAndAccept(page);
    // The backend counts one keyboard while KB2 is off the link: the wait still names KB2.
    await waitFor(async () => (await firmware())?.status === 'bootsel' && (await firmware())?.teclados === 1,
      { timeout: 30000, what: 'KB2 off the link, one keyboard counted' });
    await waitFor(async () => (await page.text('#fw-status')) === `Reiniciando el teclado (${port2()}) en modo de actualización…`,
      { timeout: 10000, what: 'the wait naming KB2' });
  } finally {
    kb2.holdDrive = null;
    letDriveShow();
  }
  const end = await updateEnded('KB2 updated');
  assert.equal(end.status, 'done', end.error);
  const texts = await session.exec('return window.__fwTexts;');
  const steps = texts.filter((t) => /^(Reiniciando|Grabando|Firmware actualizado)/.test(t));
  assert.ok(steps.some((t) => t.startsWith('Grabando')), JSON.stringify(texts));
  for (const t of steps) assert.ok(t.includes(`el teclado (${port2()})`) || t.includes(`El teclado (${port2()})`), t);
});
