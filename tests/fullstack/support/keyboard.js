// The real program with one virtual keyboard on a pseudo-terminal, under WebDriver: what most full-stack tests
// start from, and the wait for the page to show the keyboard connected with the start-up screen gone.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { sandbox, openSession, waitFor, findWindows } from './teko.js';
import { startDesktopBus } from './desktop-bus.js';
import { VirtualDevice } from '../../virtual-device/device.js';
import { attachPty, makeLinkDir, removeLinkDir, serialPortsValue } from '../../virtual-device/pty.js';
import { KeyboardModel } from '../../virtual-device/vocabulary.js';

// options: model (the keyboard's), serial, env (added to the sandbox's), prepare(box) (runs before the program
// starts: files in the data folder, programs beside it), trayHost (a desktop whose panel shows tray icons, for a
// test that hides the window to the tray). Answers { box, session, model, device, port, close() }; close() ends
// the program and waits for its window to go, so the next test file starts from a clean display.
export async function startWithKeyboard({ model = new KeyboardModel({ profiles: 2 }), serial = 'KB1', env = {}, prepare, trayHost = false } = {}) {
  const device = VirtualDevice.withModel(model, { kind: 'keyboard', serial });
  const dir = makeLinkDir();
  const port = await attachPty(device, { dir, name: 'teclado' });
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

// Waits until the page shows the keyboard connected and has closed its start-up screen.
export async function waitUntilReady(session) {
  await waitFor(async () => (await session.exec('return document.querySelector("#connection-status-badge .status-text")?.textContent')) === 'Conectado',
    { timeout: 60000, what: 'connection' });
  await waitFor(async () => (await session.exec('return !document.getElementById("app-splash")')) === true, { timeout: 60000, what: 'start-up screen' });
}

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
