// The window's web process killed under the running program: the window loads its page again by itself and
// says so once, while the backend goes on (a PC macro pressed on the keyboard meanwhile runs, the reloaded page
// finds the keyboard connected); killed again and again, the window stops reloading and offers "Reintentar".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { sandbox, waitFor, run, WINDOW_TITLE } from './support/teko.js';
import { startAttachable, webProcesses } from './support/attached.js';
import { DeviceBench } from './support/devices.js';
import { startKeyRecorder } from './support/recorder.js';

const RELOADED = 'La ventana tuvo que volver a cargarse tras un fallo. El teclado, las macros y los complementos no han '
  + 'dejado de funcionar.';
// With TEKO_SHOTS_DIR set, pictures of the screen go there to be looked at.
const SHOTS = process.env.TEKO_SHOTS_DIR;
const SCREEN_SHOT = `import sys, gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])`;

const call = (session, expr) => session.evalAsync(`return await ${expr};`);
const toastsSaying = (session, text) =>
  session.exec(`return [...document.querySelectorAll('.toast')].filter((t) => t.textContent === ${JSON.stringify(text)}).length;`);

// Kills the program's one web process; answers its id.
async function killWebProcess(program) {
  const [old] = await waitFor(() => { const w = webProcesses(program); return w.length === 1 ? w : null; }, { what: 'one web process' });
  process.kill(old, 'SIGKILL');
  return old;
}

test('a killed web process: the page comes back by itself, says so once, and a macro pressed meanwhile ran', async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  const kbPath = bench.port('teclado', 'keyboard', 'KB1');
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    tecladoDeLasMacros: 'KB1',
    macros: [{ id: 1, name: 'Saludo', actions: [{ type: 'text', text: 'hola' }] }],
  }), { mode: 0o600 });
  let app;
  let recorder;
  try {
    const kb = await bench.plug('teclado');
    app = await startAttachable({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const program = app.teko.child.pid;
    let session = await app.attach();
    await waitFor(async () => (await call(session, 'window.dalu.getDeviceInfo()')).ok?.port === kbPath, { what: 'KB1 active' });
    recorder = await startKeyRecorder(box.env);
    await recorder.focus();

    const old = await killWebProcess(program);
    // The keyboard asks for a macro while the page is down: the backend plays it.
    const since = recorder.mark();
    assert.ok(kb.macro(1));
    await recorder.wait((r) => r.text === 'hola', { since, what: 'the macro typed while the page was down' });
    await waitFor(() => webProcesses(program).some((p) => p !== old), { what: 'a new web process' });
    assert.ok(app.teko.stderr().includes('[ventana] el proceso de la página terminó: se vuelve a cargar'), app.teko.stderr());

    // The old session went with the old page; a new one finds the new page answering.
    session = await app.attach();
    await waitFor(async () => (await toastsSaying(session, RELOADED)) === 1, { what: 'the notice in the reloaded page' });
    // Said once: nothing more waits, and no second toast joins the first (which may have left by now).
    assert.deepEqual(await call(session, 'window.dalu.avisos.take()'), { ok: [] });
    assert.ok(await toastsSaying(session, RELOADED) <= 1);
    // The reloaded page finds the keyboard as it is.
    assert.equal((await call(session, 'window.dalu.getDeviceInfo()')).ok?.port, kbPath);
    await waitFor(() => session.exec("return document.getElementById('connection-status-badge').classList.contains('connected');"),
      { what: 'the badge connected' });
    if (SHOTS) writeFileSync(join(SHOTS, 'recargada.png'), Buffer.from(await session.screenshot(), 'base64'));
  } finally {
    await recorder?.stop();
    await app?.stop();
    await bench.cleanup();
    box.cleanup();
  }
});

test('three deaths in a row: no more reloads, the window offers "Reintentar", which brings the page back', async () => {
  const box = sandbox();
  let app;
  try {
    app = await startAttachable(box.env);
    const program = app.teko.child.pid;
    await app.attach();
    const stopped = '[ventana] el proceso de la página terminó varias veces seguidas: no se vuelve a cargar';
    // Each death once the page is up again (a web process killed while it is being started takes the engine's
    // launcher, and the program with it, down).
    for (let death = 1; death <= 3; death++) {
      const old = await killWebProcess(program);
      if (death < 3) {
        await waitFor(() => webProcesses(program).some((p) => p !== old), { what: `the page back after death ${death}` });
        await app.attach();
      }
    }
    await waitFor(() => app.teko.stderr().includes(stopped), { what: 'the reloads stopped' });
    assert.deepEqual(webProcesses(program), []);
    const [id] = (await run('xdotool', ['search', '--name', `^${WINDOW_TITLE}$`], box.env)).stdout.split('\n').filter(Boolean);
    assert.ok(id, 'the window stays');
    if (SHOTS) await run('/usr/bin/python3', ['-c', SCREEN_SHOT, join(SHOTS, 'reintentar.png')], box.env);

    // "Reintentar" (the button has the keyboard focus): the page is loaded again and answers.
    await run('xdotool', ['windowfocus', '--sync', id], box.env);
    await run('xdotool', ['key', '--window', id, 'Return'], box.env);
    await waitFor(() => webProcesses(program).length === 1, { what: 'a web process again' });
    const session = await app.attach();
    assert.equal(await session.exec('return document.title;'), 'Teko');
    // The window's message said it all: no notice of the reloads follows.
    assert.deepEqual(await call(session, 'window.dalu.avisos.take()'), { ok: [] });
  } finally {
    await app?.stop();
    box.cleanup();
  }
});
