// The real program with one virtual keyboard on a pseudo-terminal, under WebDriver: what most full-stack tests
// start from, and the wait for the page to show the keyboard connected with the start-up screen gone.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { sandbox, openSession, waitFor, findWindows } from './teko.js';
import { startDesktopBus } from './desktop-bus.js';
import { VirtualDevice } from '../../virtual-device/device.js';
import { attachPty, makeLinkDir, removeLinkDir, serialPortsValue } from '../../virtual-device/pty.js';
import { KeyboardModel } from '../../virtual-device/vocabulary.js';

// options: model (the keyboard's), serial, env (added to the sandbox's), prepare(box) (runs before the program
// starts: files in the data folder, programs beside it), trayHost (a desktop whose panel shows tray icons, for a
// test that hides the window to the tray), lineDelayMs (the pause before each line the keyboard takes). Answers { box, session, model, device, port, close() }; close() ends
// the program and waits for its window to go, so the next test file starts from a clean display.
export async function startWithKeyboard({ model = new KeyboardModel({ profiles: 2 }), serial = 'KB1', env = {}, prepare, trayHost = false, lineDelayMs = 0 } = {}) {
  const device = VirtualDevice.withModel(model, { kind: 'keyboard', serial });
  const dir = makeLinkDir();
  const port = await attachPty(device, { dir, name: 'teclado', lineDelayMs });
  const box = sandbox();
  Object.assign(box.env, env, { TEKO_SERIAL_PORTS: serialPortsValue([port]) });
  let session = null;
  let bus = null;
  const close = async () => {
    await session?.close();
    await waitFor(async () => (await findWindows()).length === 0, { timeout: 15000, what: 'the window to close' }).catch(() => {});
    await bus?.stop();
    await port.close();
    removeLinkDir(dir);
    box.cleanup();
  };
  try {
    if (trayHost) {
      bus = await startDesktopBus({ host: true });
      Object.assign(box.env, bus.env);
    }
    await prepare?.(box);
    session = await openSession(box.env);
    if (bus) await bus.wait((s) => s.get === 'IsStatusNotifierHostRegistered', 'the program asking for a tray host');
  } catch (err) {
    await close();
    throw err;
  }
  return { box, session, model, device, port, close };
}

// Waits until the page shows the keyboard connected, has closed its start-up screen and has read the keyboard (the
// save button no longer says "Comprobando…": the page takes edits from then on).
export async function waitUntilReady(session) {
  await shownConnected(session);
  await keyboardRead(session);
}

// Waits until the page shows the keyboard connected and has closed its start-up screen; the start-up may still be
// reading it (the save button "Comprobando…").
export async function shownConnected(session) {
  await waitFor(async () => (await session.exec('return document.querySelector("#connection-status-badge .status-text")?.textContent')) === 'Conectado',
    { timeout: 60000, what: 'connection' });
  await waitFor(async () => (await session.exec('return !document.getElementById("app-splash")')) === true, { timeout: 60000, what: 'start-up screen' });
}

// Waits until the page's start-up has read the keyboard in use (its save button no longer says "Comprobando…"): the
// page takes edits from then on.
export async function keyboardRead(session) {
  await waitFor(async () => (await session.exec('return document.querySelector("#btn-save-flash .save-label")?.textContent')) !== 'Comprobando…',
    { timeout: 120000, what: 'the keyboard read' });
}

// Filming mode turned on from its card, the settings view showing (`actions` as pageActions answers): the toggle
// pressed, the confirmation accepted, and the wait until the card says "Activo" with its toggle free again (it is
// disabled while the work holds the keyboard); `seen` tells what the page shows, should that wait not end.
export async function filmingOn({ exec, text, click }, { seen } = {}) {
  assert.equal(await click('#btn-rodaje-toggle'), true);
  await waitFor(() => click('.alert button.is-default'), { what: 'the confirmation to turn filming mode on' });
  await waitFor(async () => (await text('#rodaje-estado')) === 'Activo' && !(await exec('return document.getElementById("btn-rodaje-toggle").disabled')),
    { timeout: 240000, every: 250, what: 'filming mode on', seen });
}

// A script expression for the row of the keyboard list in "Ajustes" that names the port at `path` (undefined
// while there is none): its button is "Editar este", its tag marks the keyboard in use.
export const keyboardRow = (path) => `[...document.querySelectorAll('#teclados-list .s-row')].find((r) => r.querySelector('.s-row-label')?.textContent.includes(${JSON.stringify(path)}))`;

// A `prepare` for startWithKeyboard: the data folder's configuration holds Callee (Shift+A) and Caller (call
// Callee, wait 100), written before the program starts.
export function calleeAndCaller(box) {
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    macros: [
      { id: 1, name: 'Callee', actions: [{ type: 'hotkey', modifier: 2, keycode: 4 }] },
      { id: 2, name: 'Caller', actions: [{ type: 'call', macro: 1 }, { type: 'delay', ms: 100 }] },
    ],
  }), { mode: 0o600 });
}
