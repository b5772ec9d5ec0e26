// The page built as the program builds it names a Teko that is plugged in but that the user may not open, says
// what to do, and drops the notice once the port opens.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

mock.timers.enable({ apis: ['setInterval'] });
const window = installPage();
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const bridge = new FakeBridge({ model: new KeyboardModel({ profiles: 2 }), port: '/dev/ttyACM0' });
window.dalu = bridge;

const shell = await import('../../web/src/index.js');
const page = shell.startApplication({ hostHasFeature: () => true });
await settle();

const notice = () => window.document.getElementById('aviso-permiso');
const TITLE = 'Tu Teko está enchufado, pero no hay permiso para abrirlo';
const TRIGGER = 'sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty --subsystem-match=usb';

test('a port refused for permission is named with the rule to install, or the group, until it opens', async () => {
  assert.equal(notice(), null);
  const cases = [
    {
      refused: { ports: ['/dev/ttyACM0'], rule: "/home/ana o'brien/.local/share/teko/60-dalu.rules" },
      names: 'el puerto /dev/ttyACM0',
      command: `sudo install -m 0644 '/home/ana o'\\''brien/.local/share/teko/60-dalu.rules' /etc/udev/rules.d/ && ${TRIGGER}`,
    },
    {
      // No copy of the rule beside the program: the one in its sources.
      refused: { ports: ['/dev/ttyACM0', '/dev/ttyACM1'], rule: null },
      names: 'los puertos /dev/ttyACM0 y /dev/ttyACM1',
      command: `sudo install -m 0644 packaging/60-dalu.rules /etc/udev/rules.d/ && ${TRIGGER}`,
    },
  ];
  for (const c of cases) {
    bridge.emit('denied', c.refused);
    await settle();
    const box = notice();
    assert.ok(box, JSON.stringify(c.refused));
    assert.equal(box.querySelector('h2').textContent, TITLE);
    assert.match(box.textContent, new RegExp(`no deja a este usuario abrir ${c.names}\\.`));
    assert.equal(box.querySelector('pre code').textContent, c.command);
    assert.match(box.textContent, /grupo dialout .*sudo usermod -aG dialout \$USER/);
  }
  // The link says it again at its next scan: the notice is left as it is (a selection in it survives).
  const drawn = notice();
  bridge.emit('denied', cases[1].refused);
  await settle();
  assert.equal(notice(), drawn);
  // The port opens: the notice goes, and the keyboard connects as usual.
  bridge.emit('denied', { ports: [], rule: null });
  bridge.attach();
  await settle();
  assert.equal(notice(), null);
  assert.equal(page.store.connected, true);
});

test('a port name is shown as text, never as markup', async () => {
  bridge.emit('denied', { ports: ['/dev/<img src=x onerror=alert(1)>'], rule: '<b>regla</b>' });
  await settle();
  assert.equal(notice().querySelector('img'), null);
  assert.equal(notice().querySelector('b'), null);
  assert.match(notice().textContent, /abrir el puerto \/dev\/<img src=x onerror=alert\(1\)>\./);
  assert.ok(notice().querySelector('pre code').textContent.includes("'<b>regla</b>'"));
  bridge.emit('denied', { ports: [], rule: null });
  await settle();
  assert.equal(notice(), null);
});
