// The real program with a virtual keyboard whose port it may not open: the page says so and what to do, until the
// port's permissions let it in. Run as root, the program is started without the capabilities that let root open
// any file (setpriv), so the terminal's mode bites as it does for a user at the desktop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { buildDir, openSession, sandbox, tekoBinary, waitFor } from './support/teko.js';
import { DeviceBench } from './support/devices.js';

const TITLE = 'Tu Teko está enchufado, pero no hay permiso para abrirlo';

// The program as an ordinary user meets its files: as root, without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH.
function unprivilegedProgram(dir) {
  if (process.getuid() !== 0) return tekoBinary;
  const wrapper = join(dir, 'teko-sin-privilegios');
  const caps = '-dac_override,-dac_read_search';
  writeFileSync(wrapper, `#!/bin/sh\nexec setpriv --inh-caps=${caps} --bounding-set=${caps} '${tekoBinary}' "$@"\n`, { mode: 0o755 });
  return wrapper;
}

test('a keyboard refused for permission is named on the page with what to do, until it opens', async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  const dir = mkdtempSync(join(tmpdir(), 'teko-permiso-'));
  const kbPath = bench.port('teclado', 'keyboard', 'KB1');
  let session;
  try {
    await bench.plug('teclado');
    const terminal = realpathSync(kbPath);
    chmodSync(terminal, 0o000);
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() }, [], { binary: unprivilegedProgram(dir) });
    const notice = () => session.exec(`const n = document.getElementById('aviso-permiso');
      return n && { title: n.querySelector('h2').textContent, text: n.textContent, command: n.querySelector('pre').textContent };`);
    const shown = await waitFor(notice, { timeout: 30000, what: 'the permission notice' });
    assert.equal(shown.title, TITLE);
    assert.ok(shown.text.includes(`no deja a este usuario abrir el puerto ${kbPath}.`), shown.text);
    // Run from its build folder, the program names the rule of its source tree.
    assert.ok(shown.command.startsWith("sudo install -m 0644 '") && shown.command.includes("/packaging/60-dalu.rules' /etc/udev/rules.d/"),
      shown.command);
    assert.ok(shown.text.includes('sudo usermod -aG dialout $USER'), shown.text);
    await waitFor(async () => session.exec('return !document.getElementById("app-splash")'), { timeout: 30000, what: 'start-up screen' });
    // The notice stands alone: the live view does not ask to plug in the Teko that is plugged in.
    assert.equal(await session.exec('return getComputedStyle(document.getElementById("dash-vacio")).display'), 'none');
    // For a person to look at.
    mkdirSync(join(buildDir, 'screenshots'), { recursive: true });
    writeFileSync(join(buildDir, 'screenshots', 'fullstack-port-permission.png'), Buffer.from(await session.screenshot(), 'base64'));

    // The user is let in: the port opens at the next scan, the notice goes and the keyboard connects.
    chmodSync(terminal, 0o600);
    await waitFor(async () => (await session.exec('return document.querySelector("#connection-status-badge .status-text")?.textContent')) === 'Conectado',
      { timeout: 30000, what: 'connection' });
    await waitFor(async () => (await notice()) === null, { timeout: 10000, what: 'the notice gone' });
  } finally {
    await session?.close();
    await bench.cleanup();
    rmSync(dir, { recursive: true, force: true });
    box.cleanup();
  }
});
