// The real program on a desktop of its own (openbox on a private display, a private session bus) whose panel
// does not show tray icons: closing the window must leave it somewhere the user can reach it. Once the desktop
// shows tray icons, closing hides to the tray as usual.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { sandbox, startTeko, tekoBinary, run, waitFor, endProcesses, WINDOW_TITLE } from './support/teko.js';
import { startDesktop } from './support/desktop.js';
import { startDesktopBus } from './support/desktop-bus.js';
import { startAttachable } from './support/attached.js';

const NO_TRAY_NOTICE = 'Este escritorio no muestra iconos de bandeja, así que la ventana se ha minimizado en lugar de '
  + 'ocultarse: sigue en la barra de tareas y las secuencias siguen funcionando.';
const TRAY_NOTICE = 'Se quedó en la bandeja del sistema para poder seguir ejecutando secuencias. Para cerrarlo del '
  + 'todo, usa «Salir» en el icono de la bandeja.';

const cases = [
  // A panel that hosts no tray icons yet, and then does (a host registers with the watcher).
  { name: 'a watcher without a host, then a host registers', bus: { watcher: true }, later: ['host'] },
  // No watcher at all (a desktop without any tray support), then a panel starts with its host.
  { name: 'no watcher, then one with its host', bus: { watcher: false, host: true }, later: ['watcher'] },
];

for (const c of cases) {
  test(`without a tray host closing iconifies the window and says why once; then tray again (${c.name})`, async () => {
    const desktop = await startDesktop();
    const bus = await startDesktopBus(c.bus);
    const box = sandbox();
    const env = desktop.env({ ...box.env, ...bus.env });
    let t;
    try {
      t = startTeko(env);
      const pid = t.child.pid;
      const id = await waitFor(async () => (await desktop.xdo('search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`)).stdout.split('\n').filter(Boolean)[0],
        { what: 'the window' });
      const wmState = async () => (await run('xprop', ['-id', id, 'WM_STATE', '_NET_WM_STATE'], env)).stdout;
      const iconic = () => waitFor(async () => {
        const s = await wmState();
        return /window state: Iconic/.test(s) && s.includes('_NET_WM_STATE_HIDDEN');
      }, { what: 'the window iconified' });
      const normal = () => waitFor(async () => /window state: Normal/.test(await wmState()), { what: 'the window shown' });

      // The window manager's close (Alt+F4 sends WM_DELETE_WINDOW): iconified, not withdrawn; the program goes on.
      await desktop.close(id);
      await iconic();
      process.kill(pid, 0);
      await bus.wait((s) => s.notify, 'the notice');
      // A launch brings it back; closed again it is iconified again.
      assert.equal((await run(tekoBinary, [], env)).code, 0);
      await normal();
      await desktop.close(id);
      await iconic();
      process.kill(pid, 0);

      // The desktop now shows tray icons: the next close hides the window to the tray.
      for (const command of c.later) bus.command(command);
      await waitFor(() => t.stderr().includes('[bandeja] el escritorio muestra iconos de bandeja'), { what: 'the tray host seen' });
      assert.equal((await run(tekoBinary, [], env)).code, 0);
      await normal();
      await desktop.close(id);
      await waitFor(async () => (await desktop.xdo('search', '--name', `^${WINDOW_TITLE}$`)).stdout.trim() === '', { what: 'the window gone' });
      process.kill(pid, 0);
      // One notice for the minimised closes, then the tray's own.
      await bus.wait((s) => s.notify?.body === TRAY_NOTICE, 'the tray notice');
      assert.deepEqual(bus.said.filter((s) => s.notify).map((s) => s.notify.body), [NO_TRAY_NOTICE, TRAY_NOTICE]);
    } finally {
      if (t) await endProcesses([t.child.pid]);
      await bus.stop();
      await desktop.stop();
      box.cleanup();
    }
  });
}

// A bare window manager: no tray host and, in one case, no notification service either. The notice of the
// minimising close then cannot reach the desktop; the window says it once, when it is on screen again. Delivered
// as a notification, the window says nothing.
for (const notifications of [false, true]) {
  test(`without a tray host the minimising close's notice ${notifications ? 'is a notification only' : 'waits for the window'}`, async () => {
    const desktop = await startDesktop();
    const bus = await startDesktopBus({ watcher: true, notifications });
    const box = sandbox();
    const env = desktop.env({ ...box.env, ...bus.env });
    let app;
    try {
      app = await startAttachable(env);
      const session = await app.attach();
      const toasts = () => session.exec(`return [...document.querySelectorAll('.toast')].filter((t) => t.textContent === ${JSON.stringify(NO_TRAY_NOTICE)}).length;`);
      const id = await waitFor(async () => (await desktop.xdo('search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`)).stdout.split('\n').filter(Boolean)[0],
        { what: 'the window' });
      const wmState = async () => (await run('xprop', ['-id', id, 'WM_STATE'], env)).stdout;
      // The page is past its start-up screen before the close.
      await waitFor(() => session.exec("return !document.getElementById('app-splash');"), { what: 'the start-up screen gone' });

      await desktop.close(id);
      await waitFor(async () => /window state: Iconic/.test(await wmState()), { what: 'the window iconified' });
      if (notifications) await bus.wait((s) => s.notify?.body === NO_TRAY_NOTICE, 'the notification');
      else await waitFor(() => app.teko.stderr().includes('[ventana] aviso no mostrado'), { what: 'the notification failed' });
      // Nothing is said to a window off screen.
      await waitFor(() => session.exec("return document.visibilityState === 'hidden';"), { what: 'the page hidden' });
      assert.equal(await toasts(), 0);

      // Back on screen (the task bar's click): the page says it once, or nothing when the desktop said it.
      await desktop.activate(id);
      await waitFor(async () => /window state: Normal/.test(await wmState()), { what: 'the window shown' });
      await waitFor(() => session.exec("return document.visibilityState === 'visible';"), { what: 'the page visible' });
      if (!notifications) {
        await waitFor(async () => (await toasts()) === 1, { what: 'the notice in the window' });
        if (process.env.TEKO_SHOTS_DIR) {
          writeFileSync(join(process.env.TEKO_SHOTS_DIR, 'sin-bandeja.png'), Buffer.from(await session.screenshot(), 'base64'));
        }
      }
      assert.deepEqual(await session.evalAsync('return await window.dalu.avisos.take();'), { ok: [] });
      // No toast with a notification; without, no second one beside the first (which may have left by now).
      if (notifications) assert.equal(await toasts(), 0);
      else assert.ok(await toasts() <= 1);
      assert.deepEqual(bus.said.filter((s) => s.notify).map((s) => s.notify.body), notifications ? [NO_TRAY_NOTICE] : []);
    } finally {
      await app?.stop();
      await bus.stop();
      await desktop.stop();
      box.cleanup();
    }
  });
}
